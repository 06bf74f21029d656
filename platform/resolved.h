// systemd-resolved over D-Bus (org.freedesktop.resolve1 on the system bus,
// $DBUS_SYSTEM_BUS_ADDRESS or the system's): the DNS servers of one link
// and the flush of the resolver's caches. Where resolved does not run (no
// system bus, or nobody owns its name) nothing is changed and the result
// says so, so the caller can log and skip rather than pretend; resolved is
// never started on demand.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/common/result.h"

namespace corvane::platform {

enum class ResolvedOutcome {
  kDone,
  kNotRunning,
  // resolved runs but does not know the interface (it lives in another
  // network namespace than the resolver).
  kUnknownLink,
};

// Replaces the DNS servers of the interface; an empty list clears them.
quorlane::Result<ResolvedOutcome> SetLinkDNS(int ifindex, const std::vector<boost::asio::ip::address>& servers);

// Drops the resolver's cached answers.
quorlane::Result<ResolvedOutcome> FlushDNSCaches();

}  // namespace corvane::platform
