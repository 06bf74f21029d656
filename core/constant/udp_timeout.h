// Idle timeouts for UDP flows that have none configured, chosen by the
// flow's protocol: the sniffed one, else the one its destination port
// implies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::constant {

// Destination port to protocol name.
const std::map<uint16_t, std::string>& PortProtocols();
// Protocol name to idle timeout.
const std::map<std::string, std::chrono::seconds, std::less<>>& ProtocolTimeouts();

// The idle timeout for a flow: `sniffed_protocol` (empty when nothing was
// sniffed) selects it, else the protocol of `destination_port`. Nothing when
// that protocol has no timeout or the flow has no protocol.
std::optional<std::chrono::seconds> UDPTimeout(std::string_view sniffed_protocol, uint16_t destination_port);

}  // namespace quorlane::constant
