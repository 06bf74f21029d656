/*
 * Converts networks, interface types and strategies to their names and back. A value is the index
 * of its name, so reordering a table without reordering its enum changes both directions at once.
 * Unknown values differ by type: interface types and strategies fall back to a number, a network
 * to an empty name.
 */
#include "core/constant/network.h"

#include <array>
#include <cstddef>

namespace quorlane::constant {
namespace {

// Value-to-name tables, indexed by value; the reverse lookups scan them, so
// both directions always agree.
constexpr std::array<std::string_view, 4> kInterfaceTypeNames = {"wifi", "cellular", "ethernet", "other"};
constexpr std::array<std::string_view, 4> kNetworkNames = {"", "tcp", "udp", "icmp"};
constexpr std::array<std::string_view, 3> kNetworkStrategyNames = {"default", "fallback", "hybrid"};

template <std::size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, uint8_t value) {
  if (value < N) return std::string(names[value]);
  return std::to_string(value);
}

template <std::size_t N>
std::optional<uint8_t> ValueOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view NetworkName(Network network) {
  const auto value = static_cast<uint8_t>(network);
  // The view points at a string literal, so it stays valid for as long as the program runs.
  return value < kNetworkNames.size() ? kNetworkNames[value] : std::string_view();
}

std::optional<Network> NetworkFromName(std::string_view name) {
  // The table holds an empty name at index 0 for kNone. Without this check, empty text would match
  // it and come back as a network instead of nothing.
  if (name.empty()) return std::nullopt;
  auto value = ValueOf(kNetworkNames, name);
  if (!value) return std::nullopt;
  return static_cast<Network>(*value);
}

std::string InterfaceTypeName(InterfaceType type) { return NameOf(kInterfaceTypeNames, static_cast<uint8_t>(type)); }

std::string NetworkStrategyName(NetworkStrategy strategy) {
  return NameOf(kNetworkStrategyNames, static_cast<uint8_t>(strategy));
}

std::optional<InterfaceType> InterfaceTypeFromName(std::string_view name) {
  auto value = ValueOf(kInterfaceTypeNames, name);
  if (!value) return std::nullopt;
  return static_cast<InterfaceType>(*value);
}

std::optional<NetworkStrategy> NetworkStrategyFromName(std::string_view name) {
  auto value = ValueOf(kNetworkStrategyNames, name);
  if (!value) return std::nullopt;
  return static_cast<NetworkStrategy>(*value);
}

}  // namespace quorlane::constant
