// Key texts of SSH: authorized-keys lines, private keys checked before any
// connection is made, and the client's identification string.
#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/result.h"

namespace quorlane::ssh {

// The wire form of the public key on one authorized-keys line (key type,
// base64 key, optional comment).
Result<std::string> ParseAuthorizedKey(std::string_view line);

// The key type named at the start of a public key's wire form
// ("ssh-ed25519"); empty when the form is cut short.
std::string KeyTypeName(std::string_view wire);

// Whether `key` (any private key file form) opens, with `passphrase` when
// it is not empty. The error says why it does not: a wrong or missing
// passphrase, or a text that is no key.
Error CheckPrivateKey(const std::string& key, const std::string& passphrase);

// "SSH-2.0-OpenSSH_" and a version drawn from 7.0 to 7.9 and 8.0 to 8.8,
// each major version with probability one half.
std::string RandomClientVersion();

}  // namespace quorlane::ssh
