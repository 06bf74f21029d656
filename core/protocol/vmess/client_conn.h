// The VMess client's stream over an opened server connection: the request
// header leaves with the first write, and reads open the server's
// response header before the chunks.
#pragma once

#include <vector>

#include "core/protocol/vmess/chunk_conn.h"
#include "core/protocol/vmess/wire/header.h"

namespace quorlane::vmess {

// What a client needs to write a request: the user's keys and header form.
struct ClientKeys {
  Key16 cmd_key{};
  std::vector<Uuid> alter_ids;  // empty: the AEAD header
};

class ClientConn final : public ChunkConn {
 public:
  // `transfer`: a stream, or one datagram per chunk (the UDP command).
  ClientConn(network::ConnPtr conn, const ClientKeys& keys, RequestHeader header, uint64_t unix_now,
             Transfer transfer = Transfer::kStream);

 private:
  ClientConn(network::ConnPtr conn, const ClientKeys& keys, RequestHeader header, uint64_t unix_now,
             Transfer transfer, bool aead);
  Result<std::optional<size_t>> OpenPeerHeader(std::span<const std::byte> in) override {
    return OpenResponse(header_, aead_, in);
  }

  RequestHeader header_;
  bool aead_;
};

}  // namespace quorlane::vmess
