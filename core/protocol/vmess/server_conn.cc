/*
 * Builds the server's end of a VMess stream from a decoded request; an error from either codec
 * returns before the connection is wrapped.
 */
#include "core/protocol/vmess/server_conn.h"

namespace quorlane::vmess {

Result<std::shared_ptr<ServerConn>> ServerConn::New(network::ConnPtr conn, const Request& request,
                                                     std::span<const std::byte> rest, Transfer transfer) {
  QL_ASSIGN_OR_RETURN(auto opener, ChunkOpener::New(RequestChunkParams(request.header, transfer)));
  QL_ASSIGN_OR_RETURN(auto sealer, ChunkSealer::New(ResponseChunkParams(request.header, request.aead, transfer)));
  auto out = std::make_shared<ServerConn>(std::move(conn), std::move(sealer), std::move(opener));
  // A legacy payload's sealer has already run its CFB state over these header bytes, so
  // SealResponse encrypts them separately.
  out->SetHeaderSize(SealResponse(request.header, request.aead, out->HeaderRoom()));
  out->Preload(rest);
  return out;
}

}  // namespace quorlane::vmess
