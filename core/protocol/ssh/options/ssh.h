// Record of the SSH outbound.
#pragma once

#include <string>

#include "core/option/dialer.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"

namespace quorlane::option {

struct SSHOutboundOptions : DialerOptions, ServerOptions {
  // NewOutbound uses "root" when this is empty.
  std::string user;
  std::string password;
  // Several entries are joined with newlines into one key; if any are given, private_key_path is
  // not read.
  OneOrMany<std::string> private_key;  // the key given inline
  std::string private_key_path;
  std::string private_key_passphrase;
  OneOrMany<std::string> host_key;  // the server keys to accept
  OneOrMany<std::string> host_key_algorithms;
  std::string client_version;

  // Embeds both bases first, then hands each member by reference with its option name, so a
  // visitor can read or fill it.
  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("user", user);
    v.Field("password", password);
    v.Field("private_key", private_key);
    v.Field("private_key_path", private_key_path);
    v.Field("private_key_passphrase", private_key_passphrase);
    v.Field("host_key", host_key);
    v.Field("host_key_algorithms", host_key_algorithms);
    v.Field("client_version", client_version);
  }
};

}  // namespace quorlane::option
