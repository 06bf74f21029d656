// Record of the WireGuard endpoint, which this build reads but cannot create.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/option/base64_bytes.h"
#include "core/option/dialer.h"
#include "core/option/duration.h"
#include "core/option/netip.h"
#include "core/option/one_or_many.h"

namespace quorlane::option {

// A peer's address is one plain string with a separate port, while the endpoint's own address
// below is a list of prefixes under the same key name.
struct WireGuardPeer {
  std::string address;
  uint16_t port = 0;
  std::string public_key;
  std::string pre_shared_key;
  OneOrMany<PrefixValue> allowed_ips;
  // The 16-bit type limits this to 0 through 65535, and 0 is what remains when the key is absent.
  uint16_t persistent_keepalive_interval = 0;
  Base64Bytes reserved;

  template <class V>
  void Fields(V& v) {
    v.Field("address", address);
    v.Field("port", port);
    v.Field("public_key", public_key);
    v.Field("pre_shared_key", pre_shared_key);
    v.Field("allowed_ips", allowed_ips);
    v.Field("persistent_keepalive_interval", persistent_keepalive_interval);
    v.Field("reserved", reserved);
  }
};

struct WireGuardEndpointOptions : DialerOptions {
  bool system = false;
  std::string name;
  uint32_t mtu = 0;
  OneOrMany<PrefixValue> address;
  std::string private_key;
  uint16_t listen_port = 0;
  std::vector<WireGuardPeer> peers;
  DurationString udp_timeout;
  int64_t workers = 0;

  template <class V>
  void Fields(V& v) {
    v.Field("system", system);
    v.Field("name", name);
    v.Field("mtu", mtu);
    // The address and private key carry json::kAlways, unlike the other keys of this record, so
    // the flag must stay when the list is edited.
    v.Field("address", address, json::kAlways);
    v.Field("private_key", private_key, json::kAlways);
    v.Field("listen_port", listen_port);
    v.Field("peers", peers);
    v.Field("udp_timeout", udp_timeout);
    v.Field("workers", workers);
    // The dialer keys are embedded last, so a visitor meets the endpoint's own keys first.
    v.Embed(static_cast<DialerOptions&>(*this));
  }
};

}  // namespace quorlane::option
