// Records of the local proxy inbounds: "socks", and "http" and "mixed",
// which share theirs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/option/auth_user.h"
#include "core/option/domain_resolve.h"
#include "core/option/listen.h"
#include "core/option/tls.h"

namespace quorlane::option {

struct SocksInboundOptions : ListenOptions {
  std::vector<AuthUser> users;
  std::optional<DomainResolveOptions> domain_resolver;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver);
  }
};

// Shared by the "http" and "mixed" inbounds.
struct HTTPMixedInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<AuthUser> users;
  std::optional<DomainResolveOptions> domain_resolver;
  bool set_system_proxy = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver);
    v.Field("set_system_proxy", set_system_proxy);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
  }
};

}  // namespace quorlane::option
