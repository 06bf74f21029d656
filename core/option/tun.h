// Record of the TUN inbound: the virtual interface, its addresses and
// routes, and which traffic it captures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/option/fwmark.h"
#include "core/option/listen.h"
#include "core/option/netip.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"
#include "core/option/udp_timeout.h"

namespace quorlane::option {

// The system HTTP proxy that the platform points at while the TUN runs.
struct HTTPProxyOptions : ServerOptions {
  // Separate from the presence of the whole object: a proxy can be described in full and still be
  // switched off.
  bool enabled = false;
  OneOrMany<std::string> bypass_domain;
  OneOrMany<std::string> match_domain;

  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    // The server keys stand beside "enabled" in the same object, not in a nested one.
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("bypass_domain", bypass_domain);
    v.Field("match_domain", match_domain);
  }
};

struct TunPlatformOptions {
  // Empty when no proxy object was given, which differs from one given with enabled left at false.
  std::optional<HTTPProxyOptions> http_proxy;

  template <class V>
  void Fields(V& v) {
    v.Field("http_proxy", http_proxy);
  }
};

// Embeds the legacy inbound keys and carries the legacy address keys; both
// are read so that the inbound can refuse them with its own texts.
struct TunInboundOptions : InboundOptions {
  std::string interface_name;
  // 0 until a value is given. The record does not put a default size in its place, so code that
  // reads it has to handle 0.
  uint32_t mtu = 0;
  OneOrMany<PrefixValue> address;
  bool auto_route = false;
  int64_t iproute2_table_index = 0;
  int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  FwMark auto_redirect_input_mark;
  FwMark auto_redirect_output_mark;
  FwMark auto_redirect_reset_mark;
  // Queue numbers of the Linux netfilter queue are 16 bits wide, which this type matches. An
  // absent key and an explicit 0 look the same here.
  uint16_t auto_redirect_nfqueue = 0;
  int64_t auto_redirect_iproute2_fallback_rule_index = 0;
  bool exclude_mptcp = false;
  OneOrMany<AddressValue> loopback_address;
  bool strict_route = false;
  OneOrMany<PrefixValue> route_address;
  OneOrMany<std::string> route_address_set;
  OneOrMany<PrefixValue> route_exclude_address;
  OneOrMany<std::string> route_exclude_address_set;
  OneOrMany<std::string> include_interface;
  OneOrMany<std::string> exclude_interface;
  OneOrMany<uint32_t> include_uid;
  // The uid lists hold numbers, but the range lists hold text that this record keeps as given.
  // Splitting a range into its bounds is left to the code that uses it.
  OneOrMany<std::string> include_uid_range;
  OneOrMany<uint32_t> exclude_uid;
  OneOrMany<std::string> exclude_uid_range;
  OneOrMany<int64_t> include_android_user;
  OneOrMany<std::string> include_package;
  OneOrMany<std::string> exclude_package;
  // Takes a whole number of seconds or a duration text. 300 is stored as 300,000,000,000
  // nanoseconds and written back as duration text, not as a number. Counts above 9,223,372,036
  // seconds are refused, since they would overflow 64-bit nanoseconds.
  UDPTimeoutCompat udp_timeout;
  std::string stack;
  std::optional<TunPlatformOptions> platform;
  // Legacy keys, refused by the inbound when set.
  bool gso = false;
  // These six lists have the same element type as address, route_address and
  // route_exclude_address, but are filled from their own keys. Nothing here merges them into the
  // newer lists.
  OneOrMany<PrefixValue> inet4_address;
  OneOrMany<PrefixValue> inet6_address;
  OneOrMany<PrefixValue> inet4_route_address;
  OneOrMany<PrefixValue> inet6_route_address;
  OneOrMany<PrefixValue> inet4_route_exclude_address;
  OneOrMany<PrefixValue> inet6_route_exclude_address;

  bool endpoint_independent_nat = false;

  template <class V>
  void Fields(V& v) {
    // A new option needs both a member above and a line here; a member without a line is never
    // shown to the visitor. The quoted key is the configuration format, so a member can be renamed
    // freely but its key cannot.
    v.Field("interface_name", interface_name);
    v.Field("mtu", mtu);
    v.Field("address", address);
    v.Field("auto_route", auto_route);
    v.Field("iproute2_table_index", iproute2_table_index);
    v.Field("iproute2_rule_index", iproute2_rule_index);
    v.Field("auto_redirect", auto_redirect);
    v.Field("auto_redirect_input_mark", auto_redirect_input_mark);
    v.Field("auto_redirect_output_mark", auto_redirect_output_mark);
    v.Field("auto_redirect_reset_mark", auto_redirect_reset_mark);
    v.Field("auto_redirect_nfqueue", auto_redirect_nfqueue);
    v.Field("auto_redirect_iproute2_fallback_rule_index", auto_redirect_iproute2_fallback_rule_index);
    v.Field("exclude_mptcp", exclude_mptcp);
    v.Field("loopback_address", loopback_address);
    v.Field("strict_route", strict_route);
    v.Field("route_address", route_address);
    v.Field("route_address_set", route_address_set);
    v.Field("route_exclude_address", route_exclude_address);
    v.Field("route_exclude_address_set", route_exclude_address_set);
    v.Field("include_interface", include_interface);
    v.Field("exclude_interface", exclude_interface);
    v.Field("include_uid", include_uid);
    v.Field("include_uid_range", include_uid_range);
    v.Field("exclude_uid", exclude_uid);
    v.Field("exclude_uid_range", exclude_uid_range);
    v.Field("include_android_user", include_android_user);
    v.Field("include_package", include_package);
    v.Field("exclude_package", exclude_package);
    v.Field("udp_timeout", udp_timeout);
    v.Field("stack", stack);
    v.Field("platform", platform);
    // The base has its own Fields, hidden by this one, so its keys reach the visitor only through
    // this call.
    v.Embed(static_cast<InboundOptions&>(*this));
    // A plain bool cannot tell an explicit false from an absent key, so only "gso": true can be
    // noticed later.
    v.Field("gso", gso);
    v.Field("inet4_address", inet4_address);
    v.Field("inet6_address", inet6_address);
    v.Field("inet4_route_address", inet4_route_address);
    v.Field("inet6_route_address", inet6_route_address);
    v.Field("inet4_route_exclude_address", inet4_route_exclude_address);
    v.Field("inet6_route_exclude_address", inet6_route_exclude_address);
    // Not one of the legacy keys, although it is listed after them.
    v.Field("endpoint_independent_nat", endpoint_independent_nat);
  }
};

}  // namespace quorlane::option
