// Reads a response head on a client stream through a bounded read buffer
// and keeps what arrived behind it.
#pragma once

#include <string>

#include "core/common/network/conn.h"
#include "core/transport/v2ray/http1/head.h"

namespace quorlane::v2ray::http1 {

inline constexpr size_t kResponseBuffer = 4096;

struct ReadReply {
  ResponseHead head;
  std::string behind;  // bytes after the head, read with it
};
network::Task<Result<ReadReply>> ReadResponse(network::Conn& conn);

}  // namespace quorlane::v2ray::http1
