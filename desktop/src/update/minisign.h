// Minisign signatures: the public key of the build's setting and the
// check of a package's bytes against a signature file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/result.h"

namespace tamrik {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as a setting gives it: base64 of a minisign public-key file,
// the key line of such a file, or the file's text itself.
quorlane::Result<MinisignKey> ParseMinisignKey(std::string_view setting);

// Checks `data` against `signature` (base64 of a minisign signature file,
// or the file's text): the key id must be `key`'s, the signature (plain
// or over the BLAKE2b-512 hash of the data) must verify, and so must the
// global signature over the signature and the trusted comment.
quorlane::Error VerifyMinisign(std::span<const std::uint8_t> data, std::string_view signature,
                               const MinisignKey& key);

}  // namespace tamrik
