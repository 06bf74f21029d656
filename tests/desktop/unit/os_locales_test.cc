/*
 * Checks how locale values become language names and how the list of them is gathered from the
 * environment. The variables are changed in death-test children, so other tests keep their
 * environment.
 */
#include "platform/desktop/os_locales.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrik {
namespace {

TEST(OsLocales, LocaleValuesBecomeLanguageNames) {
  // The codeset after "." and the modifier after "@" are cut and "_" becomes "-". "C" and "POSIX"
  // name no language and give "".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"},
      {"en_US.UTF-8@euro", "en-US"},
      {"fa_IR", "fa-IR"},
      {"ja", "ja"},
      {"C", ""},
      {"C.UTF-8", ""},
      {"POSIX", ""},
      {"", ""},
      {".UTF-8", ""},
  };
  for (const auto& [locale, want] : cases) EXPECT_EQ(LocaleToLanguageName(locale), want) << locale;
}

TEST(OsLocales, ReadsTheVariablesInOrderWithoutDuplicates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gap in "de::zh_TW", the empty LC_ALL and "C" add nothing, and the second "de" is a
  // duplicate, so three names remain.
  EXPECT_EXIT(
      {
        setenv("LANGUAGE", "fa_IR:de::zh_TW", 1);
        setenv("LC_ALL", "", 1);
        setenv("LC_MESSAGES", "de.UTF-8", 1);
        setenv("LANG", "C", 1);
        const auto got = OsLocales();
        std::exit(got.size() == 3 && got[0] == "fa-IR" && got[1] == "de" && got[2] == "zh-TW" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
        std::exit(OsLocales().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamrik
