// The server's Encrypted Client Hello state, shared by server.cc and
// server_ech.cc only.
#pragma once

#include "core/common/tls/ech_server.h"
#include "core/common/tls/server.h"

namespace quorlane::tlsengine {

struct Server::EchState {
  bool offered = false;   // the first hello carried an outer extension
  bool accepted = false;  // and it opened
  const EchServerKeySet::Entry* key = nullptr;
  hpke::Suite suite;
  hpke::Context context;  // opens the second hello after a retry request
  Bytes inner_random;
  Bytes inner;  // the inner hello being answered
};

}  // namespace quorlane::tlsengine
