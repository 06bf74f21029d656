// A strict parser of the TLS ClientHello: the fields that tell one client
// implementation from another (the raw material of JA3-style fingerprints)
// and the server name. The TLS and QUIC sniffers share it.
//
// It reads in one pass without copying, except for the lists and the name
// the record keeps. A record that is reused keeps its lists' capacity, so a
// thread that parses many hellos stops allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlane::tls {

// Why a parse failed: a fixed message and the number of the check. Two
// messages are templates that print the number.
struct ParseError {
  const char* err_type;
  int check = 0;
  // "length check N failed", "version check N failed", or err_type itself.
  std::string Text() const;
};

struct ClientHello {
  uint16_t version = 0;  // the legacy version field
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extension_types;  // every extension in order, GREASE included
  std::vector<uint16_t> supported_groups;
  std::vector<uint8_t> point_formats;
  std::vector<uint16_t> supported_versions;
  std::vector<uint16_t> signature_algorithms;
  std::string server_name;

  // Empties every field, keeping the lists' capacity.
  void Clear();

  // Parses one TLS record holding a ClientHello. On failure the record is
  // partly filled and should be discarded.
  std::optional<ParseError> ParseSegment(std::span<const std::byte> record);
  // Parses the handshake message alone (type, length, body); the length
  // must cover exactly the given bytes.
  std::optional<ParseError> ParseHandshake(std::span<const std::byte> message);
  // Parses the extensions block after the compression methods.
  std::optional<ParseError> ParseExtensions(std::span<const std::byte> block);
};

}  // namespace quorlane::tls
