/*
 * Turns the protocol's messages into bytes and back. Encoders append their fields to a HyWriter
 * and hand out its buffer; parsers walk a HyReader over the input and keep no state between calls,
 * so an incomplete message is parsed again from its first byte when more has arrived. The HY_
 * macros carry "incomplete" and "malformed" out of a parser from any field. UDP messages differ: a
 * datagram arrives whole, so one that ends early is an error, and its parsed host and payload stay
 * views into the datagram.
 */
#include "core/protocol/hysteria/wire/codec.h"

#include <cstring>

namespace quorlane::hysteria {

namespace {

// Big-endian writes and reads over a growing or a given buffer.
class HyWriter {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  // A 16-bit length, then the text (cut at the largest length it can state).
  void Text(std::string_view s) {
    // Without the cut, length and text would disagree: 70000 bytes would be announced as 4464, and
    // the rest would be read as the next fields.
    s = s.substr(0, 0xffff);
    U16(static_cast<uint16_t>(s.size()));
    for (char c : s) U8(static_cast<uint8_t>(c));
  }
  std::vector<std::byte> Take() { return std::move(out_); }

 private:
  std::vector<std::byte> out_;
};

// A cursor over borrowed bytes. A read that fails may already have moved it, which is harmless
// because the parser then returns and the next call starts a new reader. Spans and texts it gives
// out point into the input.
class HyReader {
 public:
  explicit HyReader(Bytes in) : in_(in) {}
  // False when the input ends first.
  bool U8(uint8_t& v) {
    if (at_ + 1 > in_.size()) return false;
    v = static_cast<uint8_t>(in_[at_++]);
    return true;
  }
  bool U16(uint16_t& v) {
    uint8_t a, b;
    if (!U8(a) || !U8(b)) return false;
    v = static_cast<uint16_t>(a << 8 | b);
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t a, b;
    if (!U16(a) || !U16(b)) return false;
    // Widened first, since a uint16_t would promote to a signed int and the shift could reach its
    // sign bit.
    v = uint32_t{a} << 16 | b;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t a, b;
    if (!U32(a) || !U32(b)) return false;
    // Widened first, since shifting a 32-bit value by 32 is undefined.
    v = uint64_t{a} << 32 | b;
    return true;
  }
  bool Span(size_t n, Bytes& out) {
    // The lengths passed in come from 16-bit fields, so the sum cannot wrap.
    if (at_ + n > in_.size()) return false;
    out = in_.subspan(at_, n);
    at_ += n;
    return true;
  }
  // A 16-bit length and that many bytes: 0 while incomplete, an error
  // when the length is above `max`.
  Result<bool> Text(size_t max, const char* what, std::string_view& out) {
    uint16_t n = 0;
    if (!U16(n)) return false;
    // Checked before the text is in, so an oversized length fails at once instead of waiting for
    // its bytes.
    if (n > max) return Error::New(std::string(what) + " too long");
    Bytes b;
    if (!Span(n, b)) return false;
    out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  size_t At() const { return at_; }

 private:
  Bytes in_;
  size_t at_ = 0;
};

// Takes only 0 and 1; a byte of 2 fails as "bad boolean 2".
Result<bool> HyReadBool(HyReader& r, bool& out) {
  uint8_t v = 0;
  if (!r.U8(v)) return false;
  if (v > 1) return Error::New("bad boolean " + std::to_string(v));
  out = v == 1;
  return true;
}

// Reads with `step` and turns its outcome into the parser's: bytes taken,
// 0 while incomplete, or the error.
#define HY_READ(expr)                   \
  do {                                  \
    Result<bool> hy_got = (expr);       \
    if (!hy_got) return hy_got.error(); \
    if (!*hy_got) return size_t{0};     \
  } while (0)
// For fixed-size integers, which can run short but not be malformed.
#define HY_NEED(expr)          \
  if (!(expr)) return size_t { \
      0                        \
    }

}  // namespace

// An auth of "abc" gives 1 + 8 + 8 + 2 + 3 = 22 bytes.
std::vector<std::byte> EncodeClientHello(const ClientHello& hello) {
  HyWriter w;
  w.U8(kProtocolVersion);
  w.U64(hello.rates.send_bps);
  w.U64(hello.rates.recv_bps);
  w.Text(hello.auth);
  return w.Take();
}

Result<size_t> ParseClientHello(Bytes in, ClientHello& out) {
  HyReader r(in);
  uint8_t version = 0;
  HY_NEED(r.U8(version));
  // Tested before anything else is read, so a different version fails on the first byte whatever
  // follows.
  if (version != kProtocolVersion) return Error::New("unsupported protocol version " + std::to_string(version));
  HY_NEED(r.U64(out.rates.send_bps));
  HY_NEED(r.U64(out.rates.recv_bps));
  std::string_view auth;
  HY_READ(r.Text(0xffff, "auth", auth));
  // Copied, because the view ends with the caller's buffer, which ReadMessage consumes right
  // after.
  out.auth.assign(auth);
  return r.At();
}

std::vector<std::byte> EncodeServerHello(const ServerHello& hello) {
  HyWriter w;
  w.U8(hello.ok ? 1 : 0);
  w.U64(hello.rates.send_bps);
  w.U64(hello.rates.recv_bps);
  // Cut to the bound ParseServerHello enforces; a longer message would make the whole hello
  // malformed.
  w.Text(hello.message.substr(0, kMaxMessageLength));
  return w.Take();
}

Result<size_t> ParseServerHello(Bytes in, ServerHello& out) {
  HyReader r(in);
  HY_READ(HyReadBool(r, out.ok));
  HY_NEED(r.U64(out.rates.send_bps));
  HY_NEED(r.U64(out.rates.recv_bps));
  std::string_view message;
  HY_READ(r.Text(kMaxMessageLength, "message", message));
  out.message.assign(message);
  return r.At();
}

std::vector<std::byte> EncodeClientRequest(const ClientRequest& request) {
  HyWriter w;
  // A UDP request has the same layout: with an empty host it is 1 + 2 + 0 + 2 = 5 bytes.
  w.U8(request.udp ? 1 : 0);
  w.Text(request.host);
  w.U16(request.port);
  return w.Take();
}

Result<size_t> ParseClientRequest(Bytes in, ClientRequest& out) {
  HyReader r(in);
  HY_READ(HyReadBool(r, out.udp));
  std::string_view host;
  HY_READ(r.Text(kMaxHostLength, "host", host));
  HY_NEED(r.U16(out.port));
  out.host.assign(host);
  return r.At();
}

std::vector<std::byte> EncodeServerResponse(const ServerResponse& response) {
  HyWriter w;
  w.U8(response.ok ? 1 : 0);
  // Written even when no session exists, so the message always starts at the same offset.
  w.U32(response.udp_session);
  w.Text(response.message.substr(0, kMaxMessageLength));
  return w.Take();
}

Result<size_t> ParseServerResponse(Bytes in, ServerResponse& out) {
  HyReader r(in);
  HY_READ(HyReadBool(r, out.ok));
  HY_NEED(r.U32(out.udp_session));
  std::string_view message;
  HY_READ(r.Text(kMaxMessageLength, "message", message));
  out.message.assign(message);
  return r.At();
}

// Session id, host length, host, port, packet id, fragment id, fragment count, payload length: 19
// bytes for "a.com".
size_t UDPHeaderSize(std::string_view host) { return 4 + 2 + host.size() + 2 + 2 + 1 + 1 + 2; }

// Does no bounds check: `out` must hold at least UDPHeaderSize(m.host) bytes, and host and payload
// sizes must fit 16 bits. The payload itself is left to the caller.
void PutUDPHeader(std::span<std::byte> out, const UDPMessage& m) {
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  auto put16 = [&p](uint16_t v) {
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  put16(static_cast<uint16_t>(m.session_id >> 16));
  put16(static_cast<uint16_t>(m.session_id));
  put16(static_cast<uint16_t>(m.host.size()));
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!m.host.empty()) std::memcpy(p, m.host.data(), m.host.size());
  p += m.host.size();
  put16(m.port);
  put16(m.packet_id);
  *p++ = m.fragment_id;
  *p++ = m.fragment_count;
  put16(static_cast<uint16_t>(m.payload.size()));
}

Result<UDPMessage> ParseUDPMessage(Bytes in) {
  HyReader r(in);
  UDPMessage m;
  uint16_t host_len = 0, data_len = 0;
  Bytes host;
  if (!r.U32(m.session_id) || !r.U16(host_len)) return Error::New("short UDP message");
  if (host_len > kMaxHostLength) return Error::New("host too long");
  if (!r.Span(host_len, host) || !r.U16(m.port) || !r.U16(m.packet_id) || !r.U8(m.fragment_id) ||
      !r.U8(m.fragment_count) || !r.U16(data_len) || !r.Span(data_len, m.payload))
    return Error::New("short UDP message");
  // Ids count from 0, so a count of 3 admits 0, 1 and 2; an unfragmented message is id 0 of 1.
  if (m.fragment_count == 0 || m.fragment_id >= m.fragment_count) return Error::New("bad UDP fragment numbers");
  if (host.empty()) return Error::New("empty host");
  m.host = std::string_view(reinterpret_cast<const char*>(host.data()), host.size());
  return m;
}

#undef HY_READ
#undef HY_NEED

}  // namespace quorlane::hysteria
