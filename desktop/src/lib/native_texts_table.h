// The compiled-in native text table, indexed like kUiLanguages and kNativeKeys.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tamrik {

inline constexpr std::size_t kNativeKeyCount = 22;
extern const std::array<std::string_view, kNativeKeyCount> kNativeKeys;
extern const std::array<const std::array<std::string_view, kNativeKeyCount>*, 7> kNativeTables;

}  // namespace tamrik
