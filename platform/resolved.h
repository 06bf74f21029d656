// systemd-resolved over D-Bus (org.freedesktop.resolve1 on the system bus,
// $DBUS_SYSTEM_BUS_ADDRESS or the system's): the DNS servers of one link
// and the flush of the resolver's caches. Where resolved does not run (no
// system bus, or nobody owns its name) nothing is changed and the result
// says so, so the caller can log and skip rather than pretend; resolved is
// never started on demand.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/common/result.h"

namespace corvane::platform {

enum class ResolvedOutcome {
  kDone,
  kNotRunning,
  // resolved runs but does not know the interface.
  kUnknownLink,
  // resolved runs in another network namespace, where interface numbers
  // name other interfaces: its links are not ours to set.
  kOtherNamespace,
};

// Whether process `pid` shares this process's network namespace; false
// when that cannot be told.
bool SameNetworkNamespace(pid_t pid);

// Replaces the DNS servers of the interface; an empty list clears them.
// Only a resolver in this process's network namespace is asked.
quorlane::Result<ResolvedOutcome> SetLinkDNS(int ifindex, const std::vector<boost::asio::ip::address>& servers);

// Drops the resolver's cached answers.
quorlane::Result<ResolvedOutcome> FlushDNSCaches();

}  // namespace corvane::platform
