#include "core/constant/udp_timeout.h"

namespace quorlane::constant {

using std::chrono::seconds;

// The tables are never destroyed: the I/O threads outlive static
// destruction at exit, and a flow set up then still reads them.

const std::map<uint16_t, std::string>& PortProtocols() {
  static const auto& table =
      *new std::map<uint16_t, std::string>{{53, "dns"}, {123, "ntp"}, {3478, "stun"}, {443, "quic"}};
  return table;
}

const std::map<std::string, seconds, std::less<>>& ProtocolTimeouts() {
  // "dtls" has no port of its own; only sniffing reaches it.
  static const auto& table = *new std::map<std::string, seconds, std::less<>>{
      {"dns", seconds(10)}, {"ntp", seconds(10)}, {"stun", seconds(10)}, {"quic", seconds(30)}, {"dtls", seconds(30)}};
  return table;
}

std::optional<seconds> UDPTimeout(std::string_view sniffed_protocol, uint16_t destination_port) {
  std::string_view protocol = sniffed_protocol;
  if (protocol.empty()) {
    auto port = PortProtocols().find(destination_port);
    if (port == PortProtocols().end()) return std::nullopt;
    protocol = port->second;
  }
  auto timeout = ProtocolTimeouts().find(protocol);
  if (timeout == ProtocolTimeouts().end()) return std::nullopt;
  return timeout->second;
}

}  // namespace quorlane::constant
