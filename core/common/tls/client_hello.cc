/*
 * Reads one TLS record holding a ClientHello into the object's version, suite and extension
 * fields. Control passes from the record header to the handshake message to the extension block,
 * each step checking sizes before it reads and handing the next a narrower span. The first fault
 * ends the parse with a `ParseError`; nullopt means success. Suites and extension types are
 * appended, so `Clear` must run before an object is reused, and after a fault the fields keep what
 * was read up to it.
 */
#include "core/common/tls/client_hello.h"

#include <cstring>

namespace quorlane::tls {
namespace {

// `Text()` compares `err_type` with these two constants and writes the check number in place of
// the `%v`.
constexpr const char* kLengthCheck = "length check %v failed";
constexpr const char* kVersionCheck = "version check %v failed";

constexpr uint8_t kRecordTypeHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtPointFormats = 11;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtSupportedVersions = 43;

// Neither reader checks bounds: the caller must have tested the size first.
uint8_t U8(std::span<const std::byte> b, size_t at) { return static_cast<uint8_t>(b[at]); }
uint16_t U16(std::span<const std::byte> b, size_t at) { return static_cast<uint16_t>(U8(b, at) << 8 | U8(b, at + 1)); }

// SSL 3.0 to TLS 1.2 as the low bits of 0x03xx, and TLS 1.3.
bool VersionAccepted(uint16_t v) { return (v & 0xfffc) == 0x0300 || v == 0x0304; }

ParseError Length(int check) { return {kLengthCheck, check}; }

// Appends the 2-byte values of `list` (an odd trailing byte is a length fault).
bool AppendU16List(std::span<const std::byte> list, std::vector<uint16_t>& out) {
  if (list.size() % 2 != 0) return false;
  for (size_t i = 0; i < list.size(); i += 2) out.push_back(U16(list, i));
  return true;
}

}  // namespace

std::string ParseError::Text() const {
  if (err_type == kLengthCheck) return "length check " + std::to_string(check) + " failed";
  if (err_type == kVersionCheck) return "version check " + std::to_string(check) + " failed";
  return err_type;
}

void ClientHello::Clear() {
  version = 0;
  cipher_suites.clear();
  extension_types.clear();
  supported_groups.clear();
  point_formats.clear();
  supported_versions.clear();
  signature_algorithms.clear();
  server_name.clear();
}

std::optional<ParseError> ClientHello::ParseSegment(std::span<const std::byte> record) {
  // The record header is 5 bytes: type, 2-byte version, 2-byte length. This test also keeps the
  // subtraction below from wrapping.
  if (record.size() < 5) return Length(1);
  if (U8(record, 0) != kRecordTypeHandshake) return ParseError{"content type not matching"};
  if (!VersionAccepted(U16(record, 1))) return ParseError{kVersionCheck, 1};
  size_t length = U16(record, 3);
  if (length > record.size() - 5) return Length(2);
  return ParseHandshake(record.subspan(5, length));
}

std::optional<ParseError> ClientHello::ParseHandshake(std::span<const std::byte> m) {
  // 39 = 4 header bytes + 2 version + 32 random + 1 session ID length, so the fixed offsets up to
  // 38 can be read.
  if (m.size() < 39) return Length(3);
  if (U8(m, 0) != kHandshakeClientHello) return ParseError{"handshake type not matching"};
  size_t length = size_t{U8(m, 1)} << 16 | size_t{U8(m, 2)} << 8 | U8(m, 3);
  // The message must fill the record exactly: a hello continued in another record, or followed by
  // a second message, fails here.
  if (length != m.size() - 4) return Length(4);
  version = U16(m, 4);
  if (!VersionAccepted(version)) return ParseError{kVersionCheck, 2};
  size_t session_id = U8(m, 38);
  if (m.size() < 39 + session_id) return Length(5);
  auto rest = m.subspan(39 + session_id);
  if (rest.size() < 2) return Length(6);
  size_t suites = U16(rest, 0);
  // The 3 covers the 2-byte suite length and the compression length byte read below.
  if (rest.size() < suites + 3) return Length(7);
  for (size_t i = 0; i + 1 < suites; i += 2) cipher_suites.push_back(U16(rest, 2 + i));
  size_t compression = U8(rest, 2 + suites);
  if (rest.size() < suites + compression + 3) return Length(8);
  return ParseExtensions(rest.subspan(suites + compression + 3));
}

std::optional<ParseError> ClientHello::ParseExtensions(std::span<const std::byte> block) {
  if (block.empty()) return std::nullopt;
  if (block.size() == 1) return Length(9);
  if (U16(block, 0) > block.size() - 2) return Length(10);
  // Extensions run to the end of the bytes, not only over the stated length.
  auto rest = block.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Length(11);
    uint16_t type = U16(rest, 0);
    size_t n = U16(rest, 2);
    // Recorded in wire order before the length test, unknown types included.
    extension_types.push_back(type);
    if (n + 4 > rest.size()) return Length(12);
    auto data = rest.subspan(4, n);
    switch (type) {
      case kExtServerName: {
        if (n < 5) return Length(13);
        // The 5 bytes before the name are list length, type and name length. The name must fill
        // the rest: with n = 16 its length must be 11.
        if (U16(data, 3) != n - 5) return Length(14);
        if (U8(data, 2) != 0) return ParseError{"SNI type not supported"};
        server_name.assign(reinterpret_cast<const char*>(data.data()) + 5, n - 5);
        break;
      }
      case kExtSupportedGroups: {
        if (n < 2) return Length(15);
        if (U16(data, 0) != n - 2) return Length(16);
        // A repeated extension replaces the earlier list.
        supported_groups.clear();
        if (!AppendU16List(data.subspan(2), supported_groups)) return Length(16);
        break;
      }
      case kExtPointFormats: {
        if (n == 0) return Length(17);
        if (U8(data, 0) != n - 1) return Length(18);
        // An empty list leaves no storage to copy into.
        point_formats.resize(n - 1);
        if (n > 1) std::memcpy(point_formats.data(), data.data() + 1, n - 1);
        break;
      }
      case kExtSignatureAlgorithms: {
        if (n < 2) return Length(20);
        size_t list = U16(data, 0);
        if (list > n - 2 || !AppendU16List(data.subspan(2, list), signature_algorithms)) return Length(20);
        break;
      }
      case kExtSupportedVersions: {
        if (n == 0) return Length(19);
        // This list's length takes one byte, not two.
        size_t list = U8(data, 0);
        if (list > n - 1 || !AppendU16List(data.subspan(1, list), supported_versions)) return Length(19);
        break;
      }
      default:
        break;
    }
    // Moves on by at least 4 bytes, so the loop ends even on empty extensions.
    rest = rest.subspan(n + 4);
  }
  return std::nullopt;
}

}  // namespace quorlane::tls
