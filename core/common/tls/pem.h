// A reader of PEM text blocks of any type ("-----BEGIN TYPE-----", base64
// lines, "-----END TYPE-----"), for the block types OpenSSL has no reader
// for (the Encrypted Client Hello configurations and keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

struct PemBlock {
  std::string type;
  Bytes bytes;
};

// The first well-formed block of `text`, or nothing. Text before the block
// is skipped; `rest`, when given, receives what follows the block's end line.
// Header lines ("Name: value") inside a block are skipped.
std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest = nullptr);

// Writes `bytes` as one block of `type`, base64 in lines of 64.
std::string EncodePem(std::string_view type, ByteSpan bytes);

}  // namespace quorlane::tlsengine
