// IP address and prefix texts as the gateway and routing checks read them:
// plain IPv4 dotted quads or IPv6 texts, no brackets and no zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

bool IsIpAddress(std::string_view text);

// "address/length" with a length that fits the address family.
bool IsIpPrefix(std::string_view text);

// The single-address range of an IP address text ("1.2.3.4/32",
// "2001:db8::1/128"); an IPv4-mapped IPv6 address is written as IPv4.
// None when the text is no IP address.
std::optional<std::string> SingleAddressRange(std::string_view text);

// Host-name rule: 1 to 253 characters, labels of 1 to 63 ASCII letters,
// digits or "-", separated by single points.
bool IsHostname(std::string_view text);

// Tag rule: 1 to 64 characters, an ASCII letter or digit first, then ASCII
// letters, digits, ".", "_" or "-".
bool IsTagText(std::string_view text);

}  // namespace corvane
