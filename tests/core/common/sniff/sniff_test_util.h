// Fixtures and builders for the sniffer tests: captured client bytes, hex
// literals, and ClientHellos assembled field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/source_dir.h"

namespace quorlane::snifftest {

using ByteVec = std::vector<std::byte>;

// A file that cannot be opened gives an empty vector rather than an error, because reading from an
// unopened stream ends at once. Tests that depend on a capture therefore check for empty data
// first. The name is passed without its ".bin" ending.
inline ByteVec Fixture(const std::string& name) {
  std::ifstream in(std::string(testutil::SourceDir()) + "/tests/core/common/sniff/fixtures/" + name + ".bin",
                   std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ByteVec(reinterpret_cast<const std::byte*>(data.data()),
                 reinterpret_cast<const std::byte*>(data.data()) + data.size());
}

// Digits pair up across skipped characters, so spacing in a literal is free. A lone digit left at
// the end is dropped: "41 0" gives just 0x41.
inline ByteVec Hex(std::string_view hex) {
  ByteVec out;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;  // spaces and line breaks
    if (high < 0) {
      high = v;
    } else {
      out.push_back(std::byte(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// The length comes from the view. A plain literal ends at its first NUL, so binary data with zero
// bytes is better spelled with Hex.
inline ByteVec Bytes(std::string_view s) {
  return ByteVec(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

inline ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes big-endian, as TLS does. Bits above the low 16 are lost silently, so lengths must stay at
// or below 65535.
inline void Put16(ByteVec& out, size_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

// The fields a test sets; the rest are fixed.
struct HelloSpec {
  std::string server_name;  // no server_name extension when empty
  std::vector<uint16_t> cipher_suites = {0x1301, 0x1302};
  std::vector<uint16_t> groups = {0x001d};
  // Goes into the supported_versions extension; the version field in the hello body stays 0x0303
  // whatever is set here.
  std::vector<uint16_t> versions = {0x0304};
  std::vector<uint16_t> signature_algorithms = {0x0403, 0x0804};
  std::vector<uint16_t> extra_extensions;  // empty extensions after the others
};

inline void Extension(ByteVec& out, uint16_t type, const ByteVec& data) {
  Put16(out, type);
  Put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// The prefix counts bytes, not entries: {0x0304} with a one-byte length gives 02 03 04. A
// length_bytes other than 2 means one byte, which holds at most 127 values.
inline ByteVec U16List(const std::vector<uint16_t>& values, size_t length_bytes) {
  ByteVec out;
  if (length_bytes == 2)
    Put16(out, values.size() * 2);
  else
    out.push_back(std::byte(values.size() * 2));
  for (uint16_t v : values) Put16(out, v);
  return out;
}

// A ClientHello handshake message (type, 3-byte length, body).
inline ByteVec BuildHandshake(const HelloSpec& fields) {
  ByteVec body;
  Put16(body, 0x0303);
  // A fixed "random" keeps the built message identical from run to run.
  for (int i = 0; i < 32; ++i) body.push_back(std::byte(i));
  body.push_back(std::byte{0});  // session id
  Put16(body, fields.cipher_suites.size() * 2);
  for (uint16_t s : fields.cipher_suites) Put16(body, s);
  // One compression method, null.
  body.push_back(std::byte{1});
  body.push_back(std::byte{0});
  ByteVec ext;
  if (!fields.server_name.empty()) {
    ByteVec sni;
    // The extra 3 covers the name type byte and the two-byte name length. "split.test" has 10
    // characters, so the list length is 13 and the extension data 15 bytes.
    Put16(sni, fields.server_name.size() + 3);
    sni.push_back(std::byte{0});
    Put16(sni, fields.server_name.size());
    for (char c : fields.server_name) sni.push_back(std::byte(c));
    Extension(ext, 0, sni);
  }
  Extension(ext, 10, U16List(fields.groups, 2));
  Extension(ext, 13, U16List(fields.signature_algorithms, 2));
  Extension(ext, 43, U16List(fields.versions, 1));
  for (uint16_t t : fields.extra_extensions) Extension(ext, t, {});
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  // The body is finished first because its length precedes it here.
  ByteVec out = {std::byte{1}, std::byte(body.size() >> 16), std::byte(body.size() >> 8 & 0xff),
                 std::byte(body.size() & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `message` in TLS handshake records of at most `fragment` bytes each.
inline ByteVec InRecords(const ByteVec& message, size_t fragment = 16384) {
  ByteVec out;
  // The step is `fragment`, so it must not be zero. An empty message gives no records, and a cut
  // may fall inside the handshake header.
  for (size_t at = 0; at < message.size(); at += fragment) {
    size_t n = std::min(fragment, message.size() - at);
    out.insert(out.end(), {std::byte{22}, std::byte{3}, std::byte{1}});
    Put16(out, n);
    out.insert(out.end(), message.begin() + at, message.begin() + at + n);
  }
  return out;
}

}  // namespace quorlane::snifftest
