// ListenOptions: how a listening inbound or service binds, with the legacy
// inbound keys of InboundOptions at its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/option/domain_strategy.h"
#include "core/option/duration.h"
#include "core/option/fwmark.h"
#include "core/option/netip.h"
#include "core/option/udp_timeout.h"

namespace quorlane::option {

// Legacy keys that rule actions replaced; readers of typed entries refuse a
// record in which any of them is set.
struct InboundOptions {
  bool sniff = false;
  bool sniff_override_destination = false;
  DurationString sniff_timeout;
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
  bool udp_disable_domain_unmapping = false;

  template <class V>
  void Fields(V& v) {
    v.Field("sniff", sniff);
    v.Field("sniff_override_destination", sniff_override_destination);
    v.Field("sniff_timeout", sniff_timeout);
    v.Field("domain_strategy", domain_strategy);
    v.Field("udp_disable_domain_unmapping", udp_disable_domain_unmapping);
  }
  bool LegacySet() const {
    return sniff || sniff_override_destination || sniff_timeout.value.count() != 0 ||
           domain_strategy != DomainStrategy::kAsIs || udp_disable_domain_unmapping;
  }
  bool operator==(const InboundOptions&) const = default;
};

struct ListenOptions : InboundOptions {
  std::optional<AddressValue> listen;
  uint16_t listen_port = 0;
  std::string bind_interface;
  FwMark routing_mark;
  bool reuse_addr = false;
  std::string netns;
  bool disable_tcp_keep_alive = false;
  DurationString tcp_keep_alive;
  DurationString tcp_keep_alive_interval;
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  std::optional<bool> udp_fragment;
  bool udp_fragment_default = false;  // not a key: set by the component's code
  UDPTimeoutCompat udp_timeout;
  std::string detour;
  bool proxy_protocol = false;
  bool proxy_protocol_accept_no_header = false;

  template <class V>
  void Fields(V& v) {
    v.Field("listen", listen);
    v.Field("listen_port", listen_port);
    v.Field("bind_interface", bind_interface);
    v.Field("routing_mark", routing_mark);
    v.Field("reuse_addr", reuse_addr);
    v.Field("netns", netns);
    v.Field("disable_tcp_keep_alive", disable_tcp_keep_alive);
    v.Field("tcp_keep_alive", tcp_keep_alive);
    v.Field("tcp_keep_alive_interval", tcp_keep_alive_interval);
    v.Field("tcp_fast_open", tcp_fast_open);
    v.Field("tcp_multi_path", tcp_multi_path);
    v.Field("udp_fragment", udp_fragment);
    v.Field("udp_timeout", udp_timeout);
    v.Field("detour", detour);
    v.Field("proxy_protocol", proxy_protocol);
    v.Field("proxy_protocol_accept_no_header", proxy_protocol_accept_no_header);
    v.Embed(static_cast<InboundOptions&>(*this));
  }

  ListenOptions TakeListenOptions() const { return *this; }
  void ReplaceListenOptions(const ListenOptions& options) { static_cast<ListenOptions&>(*this) = options; }
  bool operator==(const ListenOptions&) const = default;
};

// A record that embeds the listen group (derives from ListenOptions).
template <typename T>
concept ListenOptionsWrapper = std::is_base_of_v<ListenOptions, T>;

}  // namespace quorlane::option
