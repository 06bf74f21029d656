/*
 * Seals the client's request header once, while the object is built, into the room ChunkConn keeps
 * for it, so it is ready to leave with the first write; later calls only open the server's answer.
 */
#include "core/protocol/vmess/client_conn.h"

#include <openssl/rand.h>

namespace quorlane::vmess {

// Whether the header is AEAD is passed on as an argument because the base class needs it before
// aead_ is set; the base also reads `header` before it is moved into header_.
ClientConn::ClientConn(network::ConnPtr conn, const ClientKeys& keys, RequestHeader header, uint64_t unix_now,
                       Transfer transfer)
    : ClientConn(std::move(conn), keys, std::move(header), unix_now, transfer, keys.alter_ids.empty()) {}

// Codecs for the header's own options; its securities are ones we chose.
ClientConn::ClientConn(network::ConnPtr conn, const ClientKeys& keys, RequestHeader header, uint64_t unix_now,
                       Transfer transfer, bool aead)
    : ChunkConn(std::move(conn), ChunkSealer::New(RequestChunkParams(header, transfer)).value(),
                ChunkOpener::New(ResponseChunkParams(header, aead, transfer)).value()),
      header_(std::move(header)),
      aead_(aead) {
  auto entropy = RandomEntropy();
  if (aead_) {
    SetHeaderSize(SealAeadRequest(header_, keys.cmd_key, unix_now, entropy, HeaderRoom()));
    return;
  }
  std::byte pick[1];
  RAND_bytes(reinterpret_cast<unsigned char*>(pick), 1);
  const Uuid& id = keys.alter_ids[static_cast<uint8_t>(pick[0]) % keys.alter_ids.size()];
  // The legacy auth's time is drawn from the 30 s around now.
  RAND_bytes(reinterpret_cast<unsigned char*>(pick), 1);
  // A byte modulo 61 gives 0 to 60, so unix_now = 1000 yields a time from 970 to 1030, both
  // included.
  uint64_t t = unix_now - 30 + static_cast<uint8_t>(pick[0]) % 61;
  SetHeaderSize(SealLegacyRequest(header_, id, keys.cmd_key, t, entropy, HeaderRoom()));
}

}  // namespace quorlane::vmess
