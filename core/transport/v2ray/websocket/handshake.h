// The WebSocket opening handshake as pure functions: the client's request,
// the checks of the server's reply and of a client's request, the accept
// key and the early-data encoding (unpadded base64url).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "core/transport/v2ray/http1/head.h"

namespace quorlane::v2ray::websocket {

inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

std::string EncodeEarlyData(std::span<const std::byte> data);
Result<std::string> DecodeEarlyData(std::string_view text);
// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in standard base64.
std::string NewKey();

// The request: line, Host, the handshake's own headers, the sub-protocol
// when offered, then `headers` (sorted by name, one line per value).
std::string ClientRequest(std::string_view target, std::string_view host, std::string_view key,
                          std::string_view protocol, const http1::HeaderList& headers);
// Checks a reply as a client must: 101, the upgrade tokens, the accept key
// and no sub-protocol that was not offered.
Error CheckReply(const http1::ResponseHead& reply, std::string_view key, std::string_view protocol);

// A refused request: the status to answer and why.
struct Refusal {
  int status = 0;
  std::string error;
};
// Checks a client's request as RFC 6455 asks of a server.
std::optional<Refusal> CheckRequest(const http1::RequestHead& request);

}  // namespace quorlane::v2ray::websocket
