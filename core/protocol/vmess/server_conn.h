// The VMess server's stream for one decoded request: reads open the
// client's chunks (the first of them may have come in with the header),
// and the response header leaves with the first write.
#pragma once

#include <memory>

#include "core/protocol/vmess/chunk_conn.h"
#include "core/protocol/vmess/wire/server.h"

namespace quorlane::vmess {

class ServerConn final : public ChunkConn {
 public:
  // "unsupported security: N" when the request asks for a payload form
  // without chunk codecs here. `rest`: bytes read behind the header.
  static Result<std::shared_ptr<ServerConn>> New(network::ConnPtr conn, const Request& request,
                                                  std::span<const std::byte> rest, Transfer transfer);

  ServerConn(network::ConnPtr conn, ChunkSealer sealer, ChunkOpener opener)
      : ChunkConn(std::move(conn), std::move(sealer), std::move(opener)) {}
};

}  // namespace quorlane::vmess
