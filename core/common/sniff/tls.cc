// The TLS sniffer: reassembles the ClientHello from the handshake records
// at the start of the stream (it may span several, and several reads) and
// takes the server name from it. No TLS engine runs: the handshake message
// is parsed in place when one record holds it, else gathered once.
#include <algorithm>
#include <string>

#include "core/common/error.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/internal/hello.h"
#include "core/common/sniff/internal/wire.h"
#include "core/common/sniff/sniffer.h"
#include "core/common/tls/client_hello.h"

namespace quorlane::sniff {
namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr size_t kRecordHeader = 5;
// Largest record payload a peer may send before encryption is agreed.
constexpr size_t kMaxRecord = 16384 + 2048;
constexpr size_t kHandshakeHeader = 4;
constexpr size_t kMaxHandshake = 65536;

const Error& ErrNotHandshake() {
  static const Error& e = *new Error(Error::New("tls: first record does not look like a TLS handshake"));
  return e;
}
const Error& ErrUnexpectedRecord() {
  static const Error& e = *new Error(Error::New("tls: unexpected record type before the ClientHello ended"));
  return e;
}
const Error& ErrNotClientHello() {
  static const Error& e = *new Error(Error::New("tls: unexpected handshake message before the ClientHello"));
  return e;
}
const Error& ErrEmptyRecord() {
  static const Error& e = *new Error(Error::New("tls: empty handshake record"));
  return e;
}

Error TooLarge(size_t body) {
  return Error::New("tls: handshake message of length " + std::to_string(body) + " bytes exceeds maximum of " +
                    std::to_string(kMaxHandshake) + " bytes");
}

size_t HandshakeSize(Bytes start) { return kHandshakeHeader + (size_t{U8(start, 1)} << 16 | size_t{U16(start, 2)}); }

}  // namespace

tls::ClientHello& ThreadClientHello() {
  thread_local tls::ClientHello hello;
  hello.Clear();
  return hello;
}

Error TLSClientHello(const Context&, Findings& found, StreamReader reader) {
  std::vector<std::byte> record_scratch;
  std::vector<std::byte> gathered;  // the message, when it spans records or buffers
  Bytes message;
  size_t message_size = 0;  // header plus body, once the header is known
  bool first = true;
  while (message_size == 0 || gathered.size() < message_size) {
    std::byte header[kRecordHeader];
    size_t got = reader.Read(header);
    if (got < kRecordHeader) {
      // A stream that stops between records still owes the rest of the hello.
      return NeedMoreData(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    }
    uint8_t type = static_cast<uint8_t>(header[0]);
    size_t length = U16(header, 3);
    if (first && (type != kRecordHandshake || header[1] != std::byte{3})) return ErrNotHandshake();
    if (type != kRecordHandshake) return ErrUnexpectedRecord();
    if (length > kMaxRecord) return Error::New("tls: oversized record received with length " + std::to_string(length));
    if (length == 0) return ErrEmptyRecord();
    Bytes payload = reader.Take(length, record_scratch);
    if (payload.empty()) return NeedMoreData(ErrUnexpectedEOF());
    if (first) {
      if (U8(payload, 0) != 1) return ErrNotClientHello();
      if (payload.size() >= kHandshakeHeader) {
        message_size = HandshakeSize(payload);
        if (message_size > kHandshakeHeader + kMaxHandshake) return TooLarge(message_size - kHandshakeHeader);
        // The whole message in one record and one buffer: parse it in place.
        if (payload.size() >= message_size && payload.data() != record_scratch.data()) {
          message = payload.first(message_size);
          break;
        }
      }
    }
    first = false;
    gathered.insert(gathered.end(), payload.begin(), payload.end());
    if (message_size == 0 && gathered.size() >= kHandshakeHeader) {
      message_size = HandshakeSize(gathered);
      if (message_size > kHandshakeHeader + kMaxHandshake) return TooLarge(message_size - kHandshakeHeader);
    }
    // The hello may end before its record does; only then is the rest needed.
    if (message_size != 0 && gathered.size() >= message_size) break;
    if (payload.size() < length) return NeedMoreData(ErrUnexpectedEOF());
  }
  if (message.empty()) message = Bytes(gathered).first(message_size);
  tls::ClientHello& hello = ThreadClientHello();
  if (auto err = hello.ParseHandshake(message)) return Error::New("tls: " + err->Text());
  found.protocol = kProtocolTLS;
  found.domain = hello.server_name;
  return {};
}

}  // namespace quorlane::sniff
