// The dialer factory: every component that opens connections of its own
// gets its dialer here, a detour through another outbound or the default
// dialer, with name resolution considered on top.
#pragma once

#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/result.h"
#include "core/option/dialer.h"

namespace quorlane::dialer {

struct DialerBuildOptions {
  Context context;  // carries the service registry
  option::DialerOptions dialer_options;
  // Destinations may be domain names: consider resolving them.
  bool resolve_destination = false;
  // Look the named resolver up at the first dial; without one named, fail
  // rather than choose a default.
  bool lazy_resolver_lookup = false;
  // Resolve even through a detour when no resolver is named.
  bool resolve_through_detour = false;
  // Fail instead of reporting a deprecation when several DNS servers leave
  // the choice open.
  bool require_resolver = false;
  // A detour through an empty direct outbound is allowed.
  bool legacy_dns_detour = false;
};

Result<network::DialerPtr> NewWithOptions(const DialerBuildOptions& options);
// The short form: `remote_is_domain` asks for resolution.
Result<network::DialerPtr> NewWithOptions(const Context& ctx, const option::DialerOptions& options,
                                          bool remote_is_domain);

// Resolves the detour dialer found in `dialer`'s stack (following
// Upstream) now, and returns the resolution's error; no error when the
// stack holds no detour.
Error InitializeDetour(network::Dialer* dialer);

// An outbound that dials straight from this machine and can tell whether
// it was given any dial field at all.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual bool IsEmpty() const = 0;
};

// Dials through whatever outbound is the default one at each call.
network::DialerPtr NewDefaultOutboundDialer(const Context& ctx);

}  // namespace quorlane::dialer
