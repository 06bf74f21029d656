/*
 * Turns proxy header values and authorities into checked parts, and builds the short texts both
 * proxy sides send. The functions keep no state and do no I/O: the client writes what
 * EncodeConnect returns, and ParseProxyTarget relies on ParseAuthority for host and port. Parse
 * failures come back as errors, not as partial values.
 */
#include "core/protocol/http/wire/codec.h"

#include <charconv>

#include <fmt/format.h>

#include "core/protocol/http/wire/head.h"
#include "core/common/quote.h"
#include "core/option/base64_bytes.h"

namespace quorlane::httpproxy {

Result<network::Socksaddr> ParseAuthority(std::string_view authority, uint16_t default_port) {
  std::string_view host = authority;
  uint16_t port = default_port;
  size_t colon = authority.rfind(':');
  bool bracketed = !authority.empty() && authority.front() == '[';
  // With a leading bracket, a colon starts a port only right after "]". In "[::1]:8080" the last
  // colon does, giving port 8080; in "[::1]" it lies inside the address, so the default port
  // stays.
  if (colon != std::string_view::npos && (!bracketed || (colon > 0 && authority[colon - 1] == ']'))) {
    std::string_view digits = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole rest must be digits: "host:", "host:80x" and "host:65536" are refused instead of
    // falling back to the default port.
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535 || digits.empty())
      return Error::New("invalid port in " + Escape(authority));
    port = static_cast<uint16_t>(value);
    host = authority.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error::New("missing host");
  return network::Socksaddr::FromHost(host, port);
}

Result<Credentials> ParseBasicCredentials(std::string_view header) {
  if (header.empty()) return Error::New("http: authentication failed, no Proxy-Authorization header");
  if (header.size() < 6 || !EqualFold(header.substr(0, 6), "Basic "))
    return Error::New("http: authentication failed, unsupported Proxy-Authorization scheme");
  auto decoded = option::DecodeBase64(TrimBlanks(header.substr(6)));
  // Split at the first colon, so a password may contain more: "user:a:b" gives "user" and "a:b".
  // Failed decoding takes the same error path as a missing colon.
  const size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos)
    return Error::New("http: authentication failed, malformed Proxy-Authorization header");
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string EncodeResponse(std::string_view status, std::string_view extra) {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status, extra);
}

std::string EncodeEstablished(int major, int minor) {
  // No Content-Length or Connection field here, unlike EncodeResponse: the bytes after the blank
  // line already belong to the tunnel.
  return fmt::format("HTTP/{}.{} 200 Connection established\r\n\r\n", major, minor);
}

std::string EncodeBasicCredentials(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(1, ':').append(password);
  return "Basic " + option::EncodeBase64(pair);
}

Result<std::string> EncodeConnect(std::string_view target, std::string_view host, std::string_view extra) {
  auto plain = [](std::string_view text) {
    // Unsigned, so bytes from 0x80 up do not turn negative and fail the test below 0x20.
    for (unsigned char c : text)
      if (c < 0x20 || c == 0x7F) return false;
    return true;
  };
  if (!plain(target) || !plain(host)) return Error::New("http: control character in CONNECT target");
  // Each line of `extra` must bring its own CRLF; the final one here is the blank line that ends
  // the head, also when `extra` is empty.
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Connection: Keep-Alive\r\n{}\r\n", target, host, extra);
}

}  // namespace quorlane::httpproxy
