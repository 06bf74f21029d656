// What the sniffers find out about a flow from its first bytes: the
// protocol, the server name the client asked for and the client software,
// and the state a sniffer that needs several datagrams keeps between them.
// The router copies it to and from the flow's record around each sniff.
#pragma once

#include <memory>
#include <string>

namespace quorlane::sniff {

struct Findings {
  std::string protocol;  // one of the kProtocol names (sniffer.h)
  std::string domain;
  std::string client;
  // Owned and typed by the sniffer that keeps it (the QUIC sniffer's
  // ClientHello fragments); empty for the others.
  std::shared_ptr<void> state;
};

}  // namespace quorlane::sniff
