// Leaves the DNS servers of the program's own interfaces (the TUN
// adapter's) out of the local resolver's list, so that its queries never
// go back into the program that asks them.
#pragma once

#include <string>
#include <vector>

#include "core/adapter/network_manager.h"

namespace quorlane::dns::local {

// `servers` ("host:port", IPv6 in brackets with an optional zone) less
// those of `own`: a server whose zone names one of them, or whose address
// lies in one of their address prefixes (a TUN adapter's DNS server sits in
// the adapter's own prefix). Link-local servers go by their zone alone,
// since every interface has the same link-local prefix. With nothing left,
// the fallback servers 127.0.0.1:53 and [::1]:53.
std::vector<std::string> WithoutOwnAdapters(const std::vector<std::string>& servers,
                                            const std::vector<adapter::NetworkInterface>& own);

// The interfaces named in `names` (the program's own, from the interface
// monitor) as `manager` lists them, with their addresses; a name it cannot
// list yet comes without any.
std::vector<adapter::NetworkInterface> OwnInterfaces(const adapter::NetworkManager& manager,
                                                     std::vector<std::string> names);

}  // namespace quorlane::dns::local
