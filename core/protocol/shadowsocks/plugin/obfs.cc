/*
 * Dresses a client's stream as a WebSocket upgrade over HTTP or as a TLS session, the two forms of
 * simple-obfs; neither encrypts anything. HTTPObfs changes just the first message each way: the
 * first write is put behind a request head, the reply's head is cut off, and from then on bytes
 * pass untouched. TLSObfs carries its first data inside a ClientHello and frames what follows as
 * records, which Read strips again. Each object tracks its progress in first_request_ and
 * first_response_, and layer_ tells copies when they may bypass it.
 */
#include "core/protocol/shadowsocks/plugin/obfs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/error.h"
#include "core/common/quote.h"

namespace quorlane::simple_obfs {
namespace {

// Bounds the reply's head together with any data read along with it.
constexpr size_t kResponseBuffer = 32768;
// The most data the first request (HTTP) or handshake (TLS) carries:
// simple-obfs's server reads it in one buffer and resets a connection
// whose first message exceeds that, so the rest of a larger first write
// follows (unframed for HTTP, in records for TLS).
constexpr size_t kFirstRequestData = 4096;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

void Random(void* out, size_t n) { RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)); }

// Base64 with the URL-safe alphabet, padded.
std::string UrlBase64(std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes become four characters; missing bytes count as zero bits and their characters
    // become '='. The single byte 0xFF gives indices 63 and 48, hence "_w==". The 16-byte key
    // below gives 24 characters ending in "==".
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    size_t left = bytes.size() - i;
    if (left > 1) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<uint32_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// High byte first, so 517 is written as 02 05. Only the low 16 bits are kept, so the caller must
// stay within 65535.
void Put16(std::string& out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void PutBytes(std::string& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out += static_cast<char>(b);
}

}  // namespace

Result<std::string> HTTPRequestHead(const std::string& host, const std::string& port, size_t length) {
  // Blanks, controls and what ends a host in a URL would break the request.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || std::string_view("/?#@\\").find(static_cast<char>(c)) != std::string_view::npos)
      return Error::New("obfs host " + Quote(host) + " cannot stand in an HTTP request");
  // The remainders below give a minor version of 0 to 53 and a patch of 0 or 1: bytes 200 and 3
  // yield curl/7.38.1.
  uint8_t version[2];
  Random(version, sizeof version);
  std::byte key[16];
  Random(key, sizeof key);
  // The port is compared as text and left out only when it is exactly "80"; 8080 appears as
  // ":8080" after the host.
  std::string head = "GET / HTTP/1.1\r\nHost: " + host + (port != "80" ? ":" + port : "") + "\r\n";
  head += "User-Agent: curl/7." + std::to_string(version[0] % 54) + "." + std::to_string(version[1] % 2) + "\r\n";
  // Counts only the data sent along with the head, not what follows later. Without such data the
  // header is omitted.
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: Upgrade\r\nSec-Websocket-Key: " + UrlBase64(key) + "\r\nUpgrade: websocket\r\n\r\n";
  return head;
}

// The lengths are nested and worked out by hand, so adding or resizing a field means changing
// every constant around it: 217 is the whole message, 212 leaves out the 5-byte record header, 208
// also the 4-byte handshake header, and 79 counts the extensions alone. With a 4096-byte chunk and
// an 11-byte name the message has 4324 bytes and its record length is 4319, written 10 DF.
std::string ClientHello(std::span<const std::byte> chunk, const std::string& server, uint32_t now,
                        std::span<const std::byte, 60> random) {
  size_t d = chunk.size(), s = server.size();
  std::string out;
  out.reserve(217 + d + s);
  PutBytes(out, {0x16, 0x03, 0x01});
  Put16(out, 212 + d + s);
  // The handshake length has 24 bits: the zero here is its top byte and Put16 adds the other two.
  PutBytes(out, {0x01, 0x00});
  Put16(out, 208 + d + s);
  PutBytes(out, {0x03, 0x03});
  // The clock fills the first 4 of the hello's 32 random bytes. The 60 bytes passed in supply the
  // other 28 and then the 32-byte session id.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((now >> shift) & 0xFF);
  out.append(reinterpret_cast<const char*>(random.data()), 28);
  out += static_cast<char>(32);
  out.append(reinterpret_cast<const char*>(random.data()) + 28, 32);
  // The byte length of the table below, 28 suites of two bytes; the two must change together.
  Put16(out, 56);
  PutBytes(out, {0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B, 0xC0,
                 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27, 0x00, 0x67,
                 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33, 0x00, 0x9D, 0x00,
                 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF});
  PutBytes(out, {0x01, 0x00});
  // Covers the fixed bytes of all the extensions below, including the ticket's and the server
  // name's own headers; only d and s vary.
  Put16(out, 79 + d + s);
  // Session ticket: the chunk.
  PutBytes(out, {0x00, 0x23});
  Put16(out, d);
  out.append(reinterpret_cast<const char*>(chunk.data()), d);
  // Server name.
  PutBytes(out, {0x00, 0x00});
  // Three lengths, each inside the one before: the extension, the name list, then the name after
  // its type byte. For an 11-byte name they are 16, 14 and 11.
  Put16(out, s + 5);
  Put16(out, s + 3);
  out += '\0';
  Put16(out, s);
  out += server;
  PutBytes(out, {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  PutBytes(out, {0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  PutBytes(out, {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05,
                 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02,
                 0x02, 0x03});
  PutBytes(out, {0x00, 0x16, 0x00, 0x00});
  PutBytes(out, {0x00, 0x17, 0x00, 0x00});
  return out;
}

HTTPObfs::HTTPObfs(network::ConnPtr conn, std::string host, std::string port)
    : WrapperConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {
  // Copies go past the layer once the first request is out and the first
  // response's head and the data behind it were read.
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Error> HTTPObfs::Write(std::span<const std::byte> data) {
  if (!first_request_) co_return co_await upstream_->Write(data);
  first_request_ = false;
  layer_.writes_through.store(true, std::memory_order_release);
  // A first write of 10000 bytes sends 4096 behind the head, with a Content-Length of 4096, and
  // the other 5904 raw in a second write.
  auto body = data.first(std::min(data.size(), kFirstRequestData));
  auto head = HTTPRequestHead(host_, port_, body.size());
  if (!head) co_return head.error();
  // Head and data share one buffer so that they leave in a single write. An empty first write
  // still sends the head.
  network::Buffer request = network::Buffer::Get(head->size() + body.size());
  std::memcpy(request.FreeSpace().data(), head->data(), head->size());
  if (!body.empty()) std::memcpy(request.FreeSpace().data() + head->size(), body.data(), body.size());
  request.Extend(head->size() + body.size());
  if (Error err = co_await upstream_->Write(request.Bytes())) co_return err;
  if (data.size() == body.size()) co_return Error{};
  co_return co_await upstream_->Write(data.subspan(body.size()));
}

network::Task<Error> HTTPObfs::WaitReadable() {
  // Bytes kept from the first response are readable now; waiting on the connection could block
  // although data is at hand.
  if (stored_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Result<size_t>> HTTPObfs::Read(std::span<std::byte> out) {
  if (stored_) {
    size_t n = std::min(out.size(), stored_.Len());
    std::memcpy(out.data(), stored_.Data(), n);
    stored_.Advance(n);
    // Copies may bypass the layer only once the kept bytes are used up, or they would skip them.
    if (stored_.IsEmpty()) {
      stored_.Release();
      layer_.reads_through.store(true, std::memory_order_release);
    }
    co_return n;
  }
  if (first_response_) {
    // The response head may come in pieces: read until its end, but no
    // further than one buffer.
    network::Buffer head = network::Buffer::Get(kResponseBuffer);
    size_t end = std::string_view::npos;
    while (end == std::string_view::npos) {
      // A full buffer without the end of a head is reported as end of stream.
      if (head.FreeSpace().empty()) co_return ErrEOF();
      auto got = co_await upstream_->Read(head.FreeSpace());
      if (!got) co_return got.error();
      head.Extend(*got);
      std::string_view text(reinterpret_cast<const char*>(head.Data()), head.Len());
      // Searches from the start each time, so an end mark split between two reads is still found.
      end = text.find(kHeadEnd);
    }
    first_response_ = false;
    // The head is dropped without looking at its status or fields. If a read returns 190 bytes and
    // the mark starts at 146, 150 go and 40 remain as data.
    head.Advance(end + kHeadEnd.size());
    if (!head.IsEmpty()) {
      stored_ = std::move(head);
      // Goes down one level only, as stored_ is now set and the first branch answers.
      co_return co_await Read(out);
    }
    layer_.reads_through.store(true, std::memory_order_release);
  }
  co_return co_await upstream_->Read(out);
}

TLSObfs::TLSObfs(network::ConnPtr conn, std::string server)
    : WrapperConn(std::move(conn)), server_(std::move(server)) {
  // Both stay off, since every later read and write has record headers to handle.
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Error> TLSObfs::Write(std::span<const std::byte> data) {
  // Taken on the first write and reused: room for the largest record and its 5-byte header.
  if (!wbuf_) wbuf_ = network::Buffer::Get(kMaxRecord + 5);
  while (!data.empty()) {
    // Only the chunk that rides in the ClientHello has the smaller limit. An empty write skips the
    // loop, so the hello waits for the first real data.
    auto chunk = data.first(std::min(data.size(), first_request_ ? kFirstRequestData : kMaxRecord));
    data = data.subspan(chunk.size());
    Error err;
    if (first_request_) {
      std::array<std::byte, 60> random;
      Random(random.data(), random.size());
      auto now = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      std::string hello = ClientHello(chunk, server_, now, random);
      first_request_ = false;
      err = co_await upstream_->Write(std::as_bytes(std::span(hello)));
    } else {
      // Each record is built from the front of the buffer again, which is free because the
      // previous write was awaited.
      wbuf_.Reset(0);
      std::byte* out = wbuf_.FreeSpace().data();
      // Type 0x17 is application data and 03 03 is the version of TLS 1.2; the length follows high
      // byte first, so 5904 becomes 17 10.
      out[0] = std::byte{0x17};
      out[1] = std::byte{0x03};
      out[2] = std::byte{0x03};
      out[3] = static_cast<std::byte>(chunk.size() >> 8);
      out[4] = static_cast<std::byte>(chunk.size() & 0xFF);
      std::memcpy(out + 5, chunk.data(), chunk.size());
      wbuf_.Extend(chunk.size() + 5);
      err = co_await upstream_->Write(wbuf_.Bytes());
    }
    if (err) co_return err;
  }
  co_return Error{};
}

// Repeats short reads until out is full. An upstream error, including an end of stream midway, is
// passed on.
network::Task<Error> TLSObfs::ReadFull(std::span<std::byte> out) {
  while (!out.empty()) {
    auto got = co_await upstream_->Read(out);
    if (!got) co_return got.error();
    out = out.subspan(*got);
  }
  co_return Error{};
}

// n may not exceed kReplySkip, the size of the scratch array.
network::Task<Error> TLSObfs::Skip(size_t n) {
  std::byte skipped[kReplySkip];
  co_return co_await ReadFull(std::span(skipped, n));
}

network::Task<Result<size_t>> TLSObfs::Read(std::span<std::byte> out) {
  // Without this, an empty read between records would wait for and consume a header.
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (remain_ > 0) {
      // Never reads past the current record, or the next header would be handed out as data. A
      // caller with a small buffer gets the rest on later calls.
      size_t n = std::min(out.size(), remain_);
      auto got = co_await upstream_->Read(out.first(n));
      if (!got) co_return got.error();
      remain_ -= *got;
      co_return *got;
    }
    // The server's reply: a fixed-size start, then records whose type and
    // version are not looked at.
    Error err = co_await Skip(first_response_ ? kReplySkip : 3);
    first_response_ = false;
    if (err) co_return err;
    std::byte length[2];
    if (Error e = co_await ReadFull(length)) co_return e;
    // High byte first: 17 10 means that 5904 bytes of data follow before the next header.
    remain_ = static_cast<size_t>(length[0]) << 8 | static_cast<size_t>(length[1]);
    // An empty record carries nothing: read on to the next.
  }
}

}  // namespace quorlane::simple_obfs
