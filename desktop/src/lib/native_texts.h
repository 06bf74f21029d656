// The desktop's own user-facing texts in its seven UI languages, and the
// process-wide UI language that picks among them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrik {

// The seven UI language codes, spelled exactly as the front end sends them.
inline constexpr std::string_view kUiLanguages[] = {"en", "zh-Hans", "zh-Hant", "ko", "ja", "vi", "fa"};
inline constexpr std::string_view kFallbackLanguage = "en";

// The constant text of `key` in `lang`; nothing when either is unknown.
// Both are compared byte for byte.
std::optional<std::string_view> NativeText(std::string_view lang, std::string_view key);

// The key's text in the current UI language, else its English text, else
// the key itself.
std::string Localize(std::string_view key);

// Localize, then replace every "{name}" by its value, pair by pair in order.
std::string LocalizeWith(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);

// Replaces "{name}" by value in `text`, pair by pair, left to right without
// overlaps. Placeholders without a pair stay as written.
std::string ReplacePlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// The current UI language; on first use worked out from the system's
// preferred languages.
std::string_view UiLanguage();

// Takes `code` as the UI language when it is one of the seven codes;
// ignores anything else.
void SetUiLanguage(std::string_view code);

// The UI language for a list of system language names (such as "zh-Hant-TW"
// or "en_US"): the first whose primary language is known, else "en".
std::string_view ResolveUiLanguage(const std::vector<std::string>& names);

// The canonical code when `code` is one of the seven, else empty.
std::string_view KnownUiLanguage(std::string_view code);

}  // namespace tamrik
