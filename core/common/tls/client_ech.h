// The client's Encrypted Client Hello state, shared by client.cc and
// client_ech.cc only.
#pragma once

#include "core/common/tls/client.h"
#include "core/common/tls/ech_config.h"
#include "core/common/tls/hpke.h"

namespace quorlane::tlsengine {

struct Client::EchState {
  EchConfig config;
  hpke::Suite suite;
  hpke::Context context;  // sealed the first inner hello; seals the second
  Bytes enc;
  Bytes inner;  // the inner hello (handshake message) built last
  Bytes outer;  // the outer hello sent last
  Bytes inner_random, outer_random;
  bool decided = false;          // the server's first answer was read
  bool accepted_at_retry = false;
};

}  // namespace quorlane::tlsengine
