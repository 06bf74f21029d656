// Reading one HTTP/1.1 response of the HTTPS DNS server: the head, then a
// body framed by its length, by chunks, or by the end of the stream, never
// longer than a DNS message.
#pragma once

#include "core/common/network/buffered_conn.h"
#include "core/dns/transport/http_client.h"

namespace quorlane::dns {

struct HTTP1Reply {
  HTTPResponse response;
  bool reusable = false;  // the connection may carry another request
};
network::Task<Result<HTTP1Reply>> ReadHTTP1Response(network::BufferedConn& conn);

}  // namespace quorlane::dns
