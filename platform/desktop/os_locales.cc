/*
 * Turns the locale variables into language names: each value is cut, filtered and rewritten by
 * LocaleToLanguageName, then added unless it is already there.
 */
#include "platform/desktop/os_locales.h"

#include <algorithm>
#include <cstdlib>

namespace tamrik {

std::string LocaleToLanguageName(std::string_view locale) {
  // find_first_of gives npos when there is no suffix, and substr then keeps the whole value.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string name(locale);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::vector<std::string> OsLocales() {
  std::vector<std::string> names;
  auto add = [&names](std::string_view locale) {
    std::string name = LocaleToLanguageName(locale);
    // The first occurrence keeps its place.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  };
  // LANGUAGE is a colon-separated list of preferences; the others hold one.
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view list = language;
    while (!list.empty()) {
      const size_t colon = list.find(':');
      // An empty entry, as in "de::en", becomes an empty name, which add drops.
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list = list.substr(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(var)) add(value);
  }
  return names;
}

}  // namespace tamrik
