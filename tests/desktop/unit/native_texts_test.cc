/*
 * Checks the lookup of native UI texts, the choice of a UI language from system language names,
 * and the formatting of texts with placeholders. NativeText takes the language as an argument,
 * while Localize and LocalizeWith read the process-wide one that SetUiLanguage sets, so the tests
 * that compare their texts set a language first. The first read of that shared language asks the
 * system, which can be seen once per process, so it is tested in child processes.
 */
#include "desktop/src/lib/native_texts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/src/lib/native_texts_table.h"

namespace tamrik {
namespace {

// Counts overlapping matches, because the search resumes one byte after the last hit: "aa" is
// found twice in "aaa". An empty `what` would match at each position and at the end.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(NativeTexts, EveryKeyHasATextInEveryLanguage) {
  for (std::string_view lang : kUiLanguages) {
    for (std::string_view key : kNativeKeys) {
      auto text = NativeText(lang, key);
      ASSERT_TRUE(text.has_value()) << lang << " " << key;
      EXPECT_FALSE(text->empty()) << lang << " " << key;
    }
  }
}

TEST(NativeTexts, InvisibleAndSpecialCharactersArePresent) {
  // Zero-width non-joiners are easily lost in an editor without a visible change, so their total
  // over the Persian texts is pinned. Adding or rewording a Persian text with such a character
  // means changing the 14.
  size_t zwnj = 0;
  for (std::string_view key : kNativeKeys) zwnj += Count(*NativeText("fa", key), "\u200c");
  EXPECT_EQ(zwnj, 14u);
  EXPECT_EQ(*NativeText("fa", "native.helper.not_running"), "سرویس پس\u200cزمینه اجرا نمی\u200cشود");
  EXPECT_EQ(*NativeText("fa", "native.update.caption"), "به\u200cروز\u200cرسانی Corvane");
  for (std::string_view lang : kUiLanguages) {
    for (std::string_view key : {"native.tray.tip_connected", "native.tray.tip_disconnected"}) {
      EXPECT_TRUE(NativeText(lang, key)->starts_with("Corvane \u00b7 ")) << lang << " " << key;
    }
  }
  EXPECT_EQ(*NativeText("zh-Hant", "native.update.caption"), "Corvane 更新");
  EXPECT_EQ(*NativeText("zh-Hant", "native.update.caption"), *NativeText("zh-Hans", "native.update.caption"));
  EXPECT_EQ(*NativeText("ja", "native.update.confirm"),
            "今すぐダウンロードしてインストールしますか？インストール時に Windows "
            "が管理者の許可を求め、Corvane は自動で開き直します。");
}

TEST(NativeTexts, LanguageAndKeyAreComparedExactly) {
  // "zh-hant" differs from a real code in case alone, and "en-US" is a system language name, which
  // has to go through ResolveUiLanguage before it can serve as a code.
  for (std::string_view lang : {"zh-hant", "en-US", "EN", "", "de"}) {
    EXPECT_FALSE(NativeText(lang, "native.tray.quit").has_value()) << lang;
  }
  EXPECT_FALSE(NativeText("en", "native.tray.Quit").has_value());
  EXPECT_FALSE(NativeText("en", "native.unknown_key").has_value());
  // The same key in its right case is found, so the refusal of "native.tray.Quit" comes from the
  // capital letter.
  EXPECT_EQ(*NativeText("en", "native.tray.quit"), "Quit");
}

TEST(UiLanguage, ResolvesSystemLanguageLists) {
  struct Case {
    std::vector<std::string> names;
    std::string_view want;
  };
  // The first name in the list that maps to a UI language wins, and "en" stands in when none does.
  // For Chinese, a script beats a region: "zh-HK" gives zh-Hant, but "zh-HK-Hans" gives zh-Hans.
  // The language part must match whole, so "eng" is passed over and "ja" after it is taken.
  const Case cases[] = {
      {{"zh-TW"}, "zh-Hant"},
      {{"zh-HK"}, "zh-Hant"},
      {{"zh-MO"}, "zh-Hant"},
      {{"zh-Hant"}, "zh-Hant"},
      {{"zh-Hant-TW"}, "zh-Hant"},
      {{"zh_TW"}, "zh-Hant"},
      {{"ZH-tw"}, "zh-Hant"},
      {{"zh-CN"}, "zh-Hans"},
      {{"zh-SG"}, "zh-Hans"},
      {{"zh"}, "zh-Hans"},
      {{"zh-Hans"}, "zh-Hans"},
      {{"zh-Hans-HK"}, "zh-Hans"},
      {{"zh-HK-Hans"}, "zh-Hans"},
      {{"zh-"}, "zh-Hans"},
      {{"de-DE", "ja-JP", "en-US"}, "ja"},
      {{"pt-BR", "fa-IR"}, "fa"},
      {{"de-DE", "fr-FR"}, "en"},
      {{}, "en"},
      {{"fil-PH", "ko-KR"}, "ko"},
      {{"VI"}, "vi"},
      {{"eng", "ja"}, "ja"},
      {{"en-GB", "zh-TW"}, "en"},
      {{"kor", "vi-VN"}, "vi"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& n : c.names) joined += n + ",";
    EXPECT_EQ(ResolveUiLanguage(c.names), c.want) << joined;
  }
}

// The first use asks the system; a forked child starts with an empty slot.
TEST(UiLanguage, FirstUseReadsTheSystemOnceAndSetLanguageWins) {
  // The threadsafe style runs the test binary anew for the child instead of just forking, so a
  // language set by earlier tests is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code. "de_DE" has no UI language, so the first read gives
  // zh-Hant from "zh_TW"; the later changes of LANGUAGE must have no effect, since the value is
  // kept.
  EXPECT_EXIT(
      {
        setenv("LANGUAGE", "de_DE:zh_TW", 1);
        const bool first = UiLanguage() == "zh-Hant";
        setenv("LANGUAGE", "ko", 1);
        const bool cached = UiLanguage() == "zh-Hant";
        SetUiLanguage("vi");
        setenv("LANGUAGE", "ja", 1);
        const bool set = UiLanguage() == "vi" && Localize("native.tray.quit") == "Thoát";
        std::exit(first && cached && set ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The other three variables are removed so that LANG alone decides. "C.UTF-8" names no language,
  // which leaves the fallback "en".
  EXPECT_EXIT(
      {
        unsetenv("LANGUAGE");
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "C.UTF-8", 1);
        std::exit(UiLanguage() == "en" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UiLanguage, OnlyTheSevenCodesAreTaken) {
  // Starting from "ko" rather than the default "en" shows that a refused code leaves the current
  // language alone and does not reset it.
  SetUiLanguage("ko");
  for (std::string_view code : {"zh-hant", "en-US", "EN", "", "de", "fa "}) {
    SetUiLanguage(code);
    EXPECT_EQ(UiLanguage(), "ko") << code;
  }
  SetUiLanguage("fa");
  EXPECT_EQ(UiLanguage(), "fa");
  EXPECT_EQ(Localize("native.tray.quit"), "خروج");
}

TEST(Localize, FallsBackToTheKeyAndReplacesPlaceholders) {
  for (std::string_view lang : kUiLanguages) {
    SetUiLanguage(lang);
    EXPECT_EQ(Localize("native.unknown_key"), "native.unknown_key") << lang;
    // An unknown key becomes the text itself and still goes through replacement, so {x} in the key
    // turns into "y".
    EXPECT_EQ(LocalizeWith("native.unknown_{x}", {{"x", "y"}}), "native.unknown_y") << lang;
  }
  SetUiLanguage("en");
  EXPECT_EQ(LocalizeWith("native.update.found", {{"version", "1.2.0"}}), "Corvane 1.2.0 is available.");
  // A placeholder without a pair stays visible in the text, and a pair without a placeholder is
  // ignored.
  EXPECT_EQ(LocalizeWith("native.update.found", {{"detail", "x"}}), "Corvane {version} is available.");
  EXPECT_TRUE(Localize("native.signed_out_helper").ends_with("Please restart the app: {detail}"));
  SetUiLanguage("ja");
  EXPECT_TRUE(LocalizeWith("native.signed_out_helper", {{"detail", "x"}}).ends_with("：x"));
  SetUiLanguage("zh-Hans");
  EXPECT_EQ(LocalizeWith("native.update.found", {{"version", "2.0.1"}}), "发现新版本 Corvane 2.0.1。");
}

TEST(Localize, PlaceholderPairsApplyInOrderWithoutOverlap) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string want;
  };
  // In "{{a}}" the inner "{a}" is what matches, so the outer braces survive around the value:
  // "{x}".
  const Case cases[] = {
      {"{a}{a}", {{"a", "1"}}, "11"},
      {"{a}", {{"a", "{a}{a}"}}, "{a}{a}"},      // a value is not scanned again
      {"{a}", {{"a", "{b}"}, {"b", "2"}}, "2"},  // each pair sees the one before
      {"{b}", {{"a", "1"}}, "{b}"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"", {{"a", "x"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplacePlaceholders(c.text, c.pairs), c.want) << c.text;
}

}  // namespace
}  // namespace tamrik
