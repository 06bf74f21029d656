// DialerOptions: how an outbound, DNS server or other dialling component
// reaches the network.
#pragma once

#include <optional>
#include <string>

#include "core/option/domain_resolve.h"
#include "core/option/domain_strategy.h"
#include "core/option/duration.h"
#include "core/option/fwmark.h"
#include "core/option/netip.h"
#include "core/option/network_enums.h"
#include "core/option/one_or_many.h"

namespace quorlane::option {

// Records that dial derive from this and embed it, so its keys stand beside their own in one
// object. Some of them compare it with DialerOptions{} to learn whether any dial setting was made,
// so the default of each member counts as "not set".
struct DialerOptions {
  std::string detour;
  std::string bind_interface;
  std::optional<AddressValue> inet4_bind_address;
  std::optional<AddressValue> inet6_bind_address;
  bool bind_address_no_port = false;
  std::string protect_path;
  FwMark routing_mark;
  bool reuse_addr = false;
  std::string netns;
  DurationString connect_timeout;
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  bool disable_tcp_keep_alive = false;
  DurationString tcp_keep_alive;
  DurationString tcp_keep_alive_interval;
  // Optional, so that an explicit false stays apart from a missing key; a plain bool such as
  // reuse_addr cannot tell the two apart.
  std::optional<bool> udp_fragment;
  bool udp_fragment_default = false;  // not a key: set by the component's code
  std::optional<DomainResolveOptions> domain_resolver;
  std::optional<NetworkStrategy> network_strategy;
  OneOrMany<InterfaceType> network_type;
  OneOrMany<InterfaceType> fallback_network_type;
  DurationString fallback_delay;
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;  // legacy; the dialer reports its use

  // A member is read and written only if it is listed here, so a new key needs a line here as well
  // as a member. udp_fragment_default is left out on purpose.
  template <class V>
  void Fields(V& v) {
    v.Field("detour", detour);
    v.Field("bind_interface", bind_interface);
    v.Field("inet4_bind_address", inet4_bind_address);
    v.Field("inet6_bind_address", inet6_bind_address);
    v.Field("bind_address_no_port", bind_address_no_port);
    v.Field("protect_path", protect_path);
    v.Field("routing_mark", routing_mark);
    v.Field("reuse_addr", reuse_addr);
    v.Field("netns", netns);
    v.Field("connect_timeout", connect_timeout);
    v.Field("tcp_fast_open", tcp_fast_open);
    v.Field("tcp_multi_path", tcp_multi_path);
    v.Field("disable_tcp_keep_alive", disable_tcp_keep_alive);
    v.Field("tcp_keep_alive", tcp_keep_alive);
    v.Field("tcp_keep_alive_interval", tcp_keep_alive_interval);
    v.Field("udp_fragment", udp_fragment);
    v.Field("domain_resolver", domain_resolver);
    v.Field("network_strategy", network_strategy);
    v.Field("network_type", network_type);
    v.Field("fallback_network_type", fallback_network_type);
    v.Field("fallback_delay", fallback_delay);
    v.Field("domain_strategy", domain_strategy);
  }

  // Returns a copy cut down to this base, which lets a derived record compare its dial settings
  // without its own members, as the DERP verify URL does before it writes the short form.
  DialerOptions TakeDialerOptions() const { return *this; }
  // Assigns the base part alone; members of the derived record, such as "url", keep their values.
  void ReplaceDialerOptions(const DialerOptions& options) { static_cast<DialerOptions&>(*this) = options; }
  // Compares udp_fragment_default too, although it is not a key: a record with that flag set
  // differs from DialerOptions{} even when no dial key was written.
  bool operator==(const DialerOptions&) const = default;
};

}  // namespace quorlane::option
