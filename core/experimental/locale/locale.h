// Message formats of user-facing texts, per locale.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace quorlane::locale {

// Each deprecation format takes three "%s" arguments, in order: the
// description, the version that deprecated it, the version that removes it.
struct Locale {
  std::string locale;
  std::string deprecated_message;          // used when the note has a migration link
  std::string deprecated_message_no_link;  // used when it has none
};

// The locale in force: English ("en_US"). Nothing changes it.
const Locale& Current();

// Further locales, by name.
const std::map<std::string, Locale, std::less<>>& Locales();

}  // namespace quorlane::locale
