// What a core start reads from the document it starts: the local proxy
// inbound and its port, and the TUN addresses; and the checks around them
// (a free port, an interface that already holds a TUN address).
#pragma once

#include <string>
#include <vector>

#include "core/common/result.h"

namespace corvane {

struct ProxyListen {
  std::string address;  // "127.0.0.1" when the inbound names none
  int port = 0;         // 0: no local proxy inbound
};

ProxyListen ProxyListenFromConfig(const std::string& document);
inline int ProxyPortFromConfig(const std::string& document) { return ProxyListenFromConfig(document).port; }

bool PortFree(const std::string& address, int port);
quorlane::Result<int> FreePort(const std::string& address);
quorlane::Result<std::string> SetProxyListenPort(const std::string& document, int port);

struct ChosenPort {
  std::string document;
  int port = 0;
};
// Keeps the template port when free, else a free one; a restart keeps the
// running core's port.
quorlane::Result<ChosenPort> ChooseProxyPort(const std::string& document, int running_port);

// The address prefixes of the document's TUN inbounds, in order.
std::vector<std::string> TunAddressesFromConfig(const std::string& document);

// The name of an interface that holds the address of one of the prefixes,
// or empty.
quorlane::Result<std::string> InterfaceHoldingAddress(const std::vector<std::string>& prefixes);

}  // namespace corvane
