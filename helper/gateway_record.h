// The gateway list and routing settings that the desktop application pushes
// to the helper, as the helper keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct GatewaySpec {
  std::string tag;
  std::string address;
  uint32_t port = 0;
  std::string password;
  std::string sni;
  std::string line;            // location line; replaces the tag as the name when set
  std::string outbound_patch;  // JSON object text merged into the gateway's outbound

  bool operator==(const GatewaySpec&) const = default;
};

struct RemoteConfig {
  std::vector<std::string> api_hosts;
  std::vector<std::string> direct_domain_suffix;
  std::vector<std::string> direct_ip_cidr;
  std::vector<std::string> proxy_domain_suffix;
  std::vector<std::string> proxy_ip_cidr;
  std::vector<std::string> refused_markers;
  std::vector<std::string> unreachable_markers;
  uint32_t unreachable_after = 0;
  uint32_t window_seconds = 0;

  bool operator==(const RemoteConfig&) const = default;
};

// The gateway's name in the core: its line when set, else its tag.
inline const std::string& EffectiveName(const GatewaySpec& g) { return g.line.empty() ? g.tag : g.line; }

// Whether any of the five routing lists holds an entry.
inline bool HasRoutingParts(const RemoteConfig& r) {
  return !r.api_hosts.empty() || !r.direct_domain_suffix.empty() || !r.direct_ip_cidr.empty() ||
         !r.proxy_domain_suffix.empty() || !r.proxy_ip_cidr.empty();
}

}  // namespace corvane
