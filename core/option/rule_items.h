// Match keys that route, DNS and headless rules share, as groups that the
// rule records embed in the order their keys are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/option/netip.h"
#include "core/option/network_enums.h"
#include "core/option/one_or_many.h"
#include "core/option/ordered_object.h"

namespace quorlane::option {

using InterfaceAddressMap = OrderedObject<std::string, OneOrMany<PrefixOrAddress>>;
using NetworkInterfaceAddressMap = OrderedObject<InterfaceType, OneOrMany<PrefixOrAddress>>;

// The keys that match the network a device is on.
struct NetworkMatchItems {
  OneOrMany<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  OneOrMany<std::string> wifi_ssid;
  OneOrMany<std::string> wifi_bssid;
  template <class V>
  void Fields(V& v) {
    v.Field("network_type", network_type);
    v.Field("network_is_expensive", network_is_expensive);
    v.Field("network_is_constrained", network_is_constrained);
    v.Field("wifi_ssid", wifi_ssid);
    v.Field("wifi_bssid", wifi_bssid);
  }
};

// The keys that match the process that made a connection.
struct ProcessMatchItems {
  OneOrMany<std::string> process_name;
  OneOrMany<std::string> process_path;
  OneOrMany<std::string> process_path_regex;
  OneOrMany<std::string> package_name;
  template <class V>
  void Fields(V& v) {
    v.Field("process_name", process_name);
    v.Field("process_path", process_path);
    v.Field("process_path_regex", process_path_regex);
    v.Field("package_name", package_name);
  }
};

// The keys that match a domain name.
struct DomainMatchItems {
  OneOrMany<std::string> domain;
  OneOrMany<std::string> domain_suffix;
  OneOrMany<std::string> domain_keyword;
  OneOrMany<std::string> domain_regex;
  template <class V>
  void Fields(V& v) {
    v.Field("domain", domain);
    v.Field("domain_suffix", domain_suffix);
    v.Field("domain_keyword", domain_keyword);
    v.Field("domain_regex", domain_regex);
  }
};

}  // namespace quorlane::option
