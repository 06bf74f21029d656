/*
 * Builds and checks both sides of the upgrade exchange, and codes early data as text that fits a
 * path or a header. A client sends a NewKey value in ClientRequest and passes the same key to
 * CheckReply, which recomputes the accept value with AcceptKey. A server runs CheckRequest first
 * and then answers with AcceptKey of the key it received. The two base64 forms differ: the
 * handshake keys use the standard padded alphabet, early data the URL alphabet without padding.
 */
#include "core/transport/v2ray/websocket/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace quorlane::v2ray::websocket {
namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string StdBase64(const unsigned char* data, size_t len) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. A 20-byte digest gets 4 * 7 +
  // 1 = 29 bytes, and the resize below cuts them to the 28 characters returned.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string EncodeEarlyData(std::span<const std::byte> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4/3 of the size up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // The 8 bits are filled up with four zero bits to make two characters: 0xFF gives 63 and 48,
    // which is "_w".
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> DecodeEarlyData(std::string_view text) {
  // A single character left after the groups of four holds 6 bits, too few for a byte. Lengths
  // with 2 or 3 left over are valid, and empty text decodes to an empty string.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = UrlValue(text[i]);
    if (v < 0) return Error::New("illegal base64 data at input byte " + std::to_string(i));
    // Old bits may run off the top of acc without harm, as the output takes just the newest 8 to
    // 12 bits. For "_w", 12 bits arrive, the upper 8 give 0xFF and the last 4 are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string AcceptKey(std::string_view key) {
  std::string input(key);
  // The key is hashed as the text that was sent, not as its 16 decoded bytes.
  input += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return StdBase64(digest, sizeof digest);
}

std::string NewKey() {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  // 16 bytes become 24 characters ending in "==", the form CheckRequest insists on.
  return StdBase64(nonce, sizeof nonce);
}

std::string ClientRequest(std::string_view target, std::string_view host, std::string_view key,
                          std::string_view protocol, const http1::HeaderList& headers) {
  std::string out;
  out.reserve(256 + target.size());
  out.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
  out.append(key).append("\r\n");
  if (!protocol.empty()) out.append("Sec-WebSocket-Protocol: ").append(protocol).append("\r\n");
  http1::HeaderList sorted = headers;
  // A stable sort keeps several values of one name in the order the caller gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return out;
}

Error CheckReply(const http1::ResponseHead& reply, std::string_view key, std::string_view protocol) {
  // A missing header counts as empty text and so fails the token check.
  if (reply.status != 101 || !http1::HasToken(http1::FirstValue(reply.headers, "Upgrade").value_or(""), "websocket") ||
      !http1::HasToken(http1::FirstValue(reply.headers, "Connection").value_or(""), "upgrade"))
    return Error::New("websocket: bad handshake (status " + std::to_string(reply.status) + " " + reply.reason + ")");
  if (http1::FirstValue(reply.headers, "Sec-WebSocket-Accept").value_or("") != AcceptKey(key))
    return Error::New("websocket: bad handshake (accept key)");
  auto chosen = http1::FirstValue(reply.headers, "Sec-WebSocket-Protocol");
  // An absent or empty sub-protocol is accepted even if one was offered; a different one is
  // refused.
  if (chosen && !chosen->empty() && *chosen != protocol)
    return Error::New("websocket: bad handshake (sub-protocol not offered)");
  return {};
}

// The order of the checks decides which status a request with several faults gets. Returning
// nullopt also promises the caller that a Sec-WebSocket-Key header is present.
std::optional<Refusal> CheckRequest(const http1::RequestHead& request) {
  const char* prefix = "websocket: the client is not using the websocket protocol: ";
  if (!http1::HasToken(http1::FirstValue(request.headers, "Connection").value_or(""), "upgrade"))
    return Refusal{400, std::string(prefix) + "'upgrade' token not found in 'Connection' header"};
  if (!http1::HasToken(http1::FirstValue(request.headers, "Upgrade").value_or(""), "websocket"))
    return Refusal{400, std::string(prefix) + "'websocket' token not found in 'Upgrade' header"};
  if (request.method != "GET") return Refusal{405, "websocket: request method is not GET"};
  if (request.version != "HTTP/1.1") return Refusal{400, "websocket: request is not HTTP/1.1"};
  if (!http1::FirstValue(request.headers, "Host")) return Refusal{400, "websocket: no Host header"};
  if (http1::FirstValue(request.headers, "Sec-WebSocket-Version").value_or("") != "13")
    return Refusal{426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  auto key = http1::FirstValue(request.headers, "Sec-WebSocket-Key").value_or("");
  unsigned char decoded[32];
  // EVP_DecodeBlock counts padding as data, so 24 characters give 18 whether or not they end in
  // "==". The suffix check is what pins the key to 16 bytes; the decoded bytes themselves are not
  // used.
  if (key.size() != 24 || EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24) != 18 ||
      key.substr(22) != "==")
    return Refusal{400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"};
  return std::nullopt;
}

}  // namespace quorlane::v2ray::websocket
