/*
 * Compares the sentences a deprecation note renders with complete expected strings, so a change of
 * wording, version or punctuation fails here. Predefined notes are rendered as they are and as
 * copies with an empty link, because the link decides how a sentence ends. The last test renders
 * through a locale passed as an argument, while the others use the plain English calls.
 */
#include <gtest/gtest.h>

#include "core/experimental/deprecated/note.h"
#include "core/experimental/deprecated/notes.h"
#include "core/experimental/locale/locale.h"

namespace quorlane::deprecated {
namespace {

// The note comes in by value, so only the copy loses its link and the shared constant stays intact
// for other tests.
Note WithoutLink(Note note) {
  note.migration_link.clear();
  return note;
}

TEST(NoteMessage, EnglishWithAndWithoutLink) {
  EXPECT_EQ(kLegacyDNSTransport.Message(),
            "legacy DNS servers is deprecated in quorlane 1.12.0 and will be removed in "
            "quorlane 1.14.0 please checkout documentation for migration.");
  EXPECT_EQ(WithoutLink(kLegacyDNSTransport).Message(),
            "legacy DNS servers is deprecated in quorlane 1.12.0 and will be removed in "
            "quorlane 1.14.0.");
  // Backquotes of the description pass through untouched.
  EXPECT_EQ(WithoutLink(kMissingDomainResolver).Message(),
            "missing `route.default_domain_resolver` or `domain_resolver` in dial fields is "
            "deprecated in quorlane 1.12.0 and will be removed in quorlane 1.14.0.");
}

// Percent signs in a field must come out literally: the version "%s" gives "deprecated in quorlane
// %s", with nothing substituted.
TEST(NoteMessage, FieldsAreNeverReadAsFormats) {
  Note note{.name = "x",
            .description = "100%s %d",
            .deprecated_version = "%s",
            .scheduled_version = "2.0.0",
            .env_name = "X",
            .migration_link = ""};
  EXPECT_EQ(note.Message(), "100%s %d is deprecated in quorlane %s and will be removed in quorlane 2.0.0.");
}

TEST(NoteMessage, WithLinkWrittenOut) {
  EXPECT_EQ(kLegacyDomainStrategyOptions.MessageWithLink(),
            "legacy domain strategy options is deprecated in quorlane 1.12.0 and will be "
            "removed in quorlane 1.14.0, checkout documentation for migration: " +
                std::string(kMigrationLinkDomainStrategy));
  // With no link the comma and the advice disappear too, and a full stop closes the sentence.
  EXPECT_EQ(WithoutLink(kLegacyDomainStrategyOptions).MessageWithLink(),
            "legacy domain strategy options is deprecated in quorlane 1.12.0 and will be "
            "removed in quorlane 1.14.0.");
}

TEST(Locale, EnglishInForceAndChineseInTable) {
  EXPECT_EQ(locale::Current().locale, "en_US");
  // The single entry is zh_CN, so the English in force has no entry in this table.
  ASSERT_EQ(locale::Locales().size(), 1u);
  const locale::Locale& zh = locale::Locales().at("zh_CN");
  EXPECT_EQ(zh.locale, "zh_CN");
  const std::string advice =
      "\n\n如果您不明白此消息意味着什么：您的配置文件已过时，且将很快不可用。"
      "请联系您的配置提供者以更新配置。";
  EXPECT_EQ(kOutboundDNSRuleItem.MessageIn(zh),
            "outbound DNS rule item 已在 quorlane 1.12.0 中被弃用，且将在 quorlane 1.14.0 "
            "中被移除，请参阅迁移指南。" +
                advice);
  EXPECT_EQ(WithoutLink(kOutboundDNSRuleItem).MessageIn(zh),
            "outbound DNS rule item 已在 quorlane 1.12.0 中被弃用，且将在 quorlane 1.14.0 "
            "中被移除。" +
                advice);
}

}  // namespace
}  // namespace quorlane::deprecated
