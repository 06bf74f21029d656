// Readers of the values that controller requests carry: path segments,
// connection IDs, bounded integers and configuration patches.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorlane::clashapi {

// A path segment percent-decoded ("+" stays "+"); undecodable text as it
// stands.
std::string DecodeSegment(std::string_view segment);

// A connection ID from its text (with or without the dashes); the
// all-zero ID, which names no connection, when the text is no ID.
std::array<uint8_t, 16> ParseUUID(std::string_view text);

// A decimal integer within T's range ("+" or "-" allowed); nothing else.
template <typename T>
std::optional<T> ParseInteger(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// True when `body` is an object whose known configuration members have
// their JSON kinds; a null member counts as absent, unknown ones are
// ignored.
bool ValidConfigPatch(const nlohmann::json& body);

}  // namespace quorlane::clashapi
