// The user's preferred UI languages, read from the locale variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrik {

// Language names (such as "zh-TW" or "en-US") from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG, in that order, without duplicates; "C" and "POSIX"
// are left out. Empty when none is set.
std::vector<std::string> OsLocales();

// The language name of one locale value: "zh_TW.UTF-8@euro" gives "zh-TW";
// empty for "C", "POSIX" and empty values.
std::string LocaleToLanguageName(std::string_view locale);

}  // namespace tamrik
