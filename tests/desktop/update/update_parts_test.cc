// The self-update's pure parts: version precedence, the manifest reader,
// the choice of release notes, the confirmation text and the minisign
// check against signatures made by minisign itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/src/lib/native_texts.h"
#include "desktop/src/update/manifest.h"
#include "desktop/src/update/minisign.h"
#include "desktop/src/update/release_version.h"
#include "desktop/src/update/update_flow.h"
#include "tests/desktop/update/minisign_keys.h"

namespace tamrik::testing {
namespace {

// The cases are judged only by the sign of the comparison with 1.1.3: equal and older versions
// must both come out as not newer.
TEST(ReleaseVersionTest, NewerThanTheRunningVersionInSemverPrecedence) {
  const auto running = *ParseReleaseVersion("1.1.3");
  // 1.1.10 beats 1.1.3 because numbers compare as numbers, not as text. 1.2.0-rc.1 is newer since
  // its minor number already decides, while 1.1.3-beta.1 ranks below its own release. A build
  // suffix is expected to rank above the same version without one, although Semantic Versioning
  // leaves build metadata out of precedence. A leading "v" is accepted and changes nothing.
  const std::pair<const char*, bool> cases[] = {
      {"1.1.4", true},  {"1.2.0-rc.1", true},    {"2.0.0", true},      {"1.1.3+build.7", true},
      {"1.1.3", false}, {"1.1.3-beta.1", false}, {"1.0.9", false},     {"v1.1.3", false},
      {"1.1.10", true}, {"0.99.99", false},      {"v1.1.4", true},
  };
  for (const auto& [text, newer] : cases) {
    const auto v = ParseReleaseVersion(text);
    // Stops here on a parse failure, because the next line dereferences the result.
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(CompareReleaseVersions(*v, running) > 0, newer) << text;
  }
}

TEST(ReleaseVersionTest, PreReleasesRankInTheStandardOrder) {
  // Listed from lowest to highest. Numeric identifiers rank below alphabetic ones (alpha.1 before
  // alpha.beta) and compare by value (beta.2 before beta.11).
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(CompareReleaseVersions(*ParseReleaseVersion(ordered[i]), *ParseReleaseVersion(ordered[i + 1])), 0)
        << ordered[i] << " < " << ordered[i + 1];
  }
  // Parsing is strict: exactly three numbers, no leading zeros even in a numeric pre-release part,
  // no empty identifiers and no surrounding space. The twenty nines exceed what 64 bits can hold,
  // so an overflowing number must be refused rather than wrapped.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x", "1.2.3-a..b",
                          "99999999999999999999.0.0", " 1.2.3"}) {
    EXPECT_FALSE(ParseReleaseVersion(bad)) << '"' << bad << '"';
  }
}

TEST(ManifestTest, ReadsThePackageForThisPlatformOrTheTopLevelOne) {
  const std::string target = PlatformTarget();
  auto direct = ParseManifest(R"({"version":"1.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
                                  "url":"https://h/p","signature":"c2ln"})",
                              target);
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(direct->version, "1.2.0");
  EXPECT_EQ(direct->notes, "n");
  EXPECT_EQ(direct->url, "https://h/p");
  // With both a top-level package and an entry for this target, the entry wins, for the address
  // and the signature alike.
  auto platforms = ParseManifest(R"({"version":"1.2.0","url":"https://h/top","signature":"top","platforms":{
      "windows-x86_64":{"url":"https://h/win","signature":"w"},")" + target +
                                     R"(":{"url":"https://h/own","signature":"o"}}})",
                                 target);
  ASSERT_TRUE(platforms.ok());
  EXPECT_EQ(platforms->url, "https://h/own");
  EXPECT_EQ(platforms->signature, "o");
  // Notes missing from the manifest stay unset instead of becoming an empty text.
  EXPECT_FALSE(platforms->notes);

  // Each second value is a fragment the error text must contain. An address without a signature
  // counts as no package, and a malformed "platforms" fails even beside a usable top-level
  // package. The windows-x86_64 case relies on the tests running on another target.
  const std::pair<const char*, const char*> bad[] = {
      {"[]", "not a JSON object"},
      {R"({"url":"u","signature":"s"})", "no version"},
      {R"({"version":"1.2","url":"u","signature":"s"})", "not a semantic version"},
      {R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no package for"},
      {R"({"version":"1.2.0","url":"u"})", "no package for"},
      {R"({"version":"1.2.0","url":"u","signature":"s","platforms":[]})", "platforms is not an object"},
      {R"({"version":"1.2.0",)", "release manifest"},
  };
  for (const auto& [text, want] : bad) {
    auto m = ParseManifest(text, target);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_NE(m.error().Text().find(want), std::string::npos) << text << ": " << m.error().Text();
  }
}

TEST(ManifestTest, ReleaseNotesByLanguage) {
  const Json both = Json::parse(R"({"notes_i18n":{"en":"English","ja":"日本語","zh-Hant":"繁體","ko":5}})");
  const Json english_only = Json::parse(R"({"notes_i18n":{"en":"English"}})");
  const Json not_object = Json::parse(R"({"notes_i18n":"ja"})");
  struct Case {
    const Json* manifest;
    const char* lang;
    const char* want;
  };
  // A language without usable text falls back to English: "ko" holds a number, so it does too.
  // Chinese is the exception: zh-Hans takes neither the zh-Hant nor the English text but the plain
  // notes.
  const Case cases[] = {
      {&both, "ja", "日本語"},          {&both, "ko", "English"},         {&both, "zh-Hans", "plain"},
      {&both, "zh-Hant", "繁體"},       {&english_only, "zh-Hant", "plain"}, {&english_only, "vi", "English"},
      {&not_object, "ja", "plain"},     {&not_object, "en", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(PickReleaseNotes(*c.manifest, c.lang, "plain"), c.want) << c.lang;
}

TEST(UpdateTextTest, NotesStandBetweenTheFoundLineAndTheQuestion) {
  // The expected found line below is literal English, so the language must be set before any text
  // is built.
  SetUiLanguage("en");
  const std::string found = "Corvane 1.2.0 is available.\n\n";
  const std::string question = Localize("native.update.confirm");
  EXPECT_EQ(UpdateFoundText("1.2.0", "  fixes\n"), found + "fixes\n\n" + question);
  // Notes of nothing but whitespace leave no empty paragraph behind.
  EXPECT_EQ(UpdateFoundText("1.2.0", " \n\t "), found + question);
  // Comparing the dumped text also fixes the key order, which is not alphabetical, and requires
  // missing values to appear as null.
  EXPECT_EQ(WriteUpdateState("available", "1.2.0").dump(),
            R"({"phase":"available","version":"1.2.0","publishedAt":null,"message":null})");
}

// The suite shares one set of keys, built before its first test and deleted after its last. Key 0
// plays the program's own key and key 1 a foreign one.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new MinisignKeys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static MinisignKeys* keys_;
};
MinisignKeys* MinisignTest::keys_ = nullptr;

TEST_F(MinisignTest, KeySettingForms) {
  const std::string file = keys_->PublicKeyFile(0);
  // Takes the second line of the key file, without its newline. For "c\nKEY\n" the newlines are at
  // 1 and 5, so it copies 5 - 1 - 1 = 3 characters from position 2.
  const std::string key_line = file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n') - 1);
  for (const std::string& setting : {Base64Of(file), file, key_line}) {
    auto key = ParseMinisignKey(setting);
    ASSERT_TRUE(key.ok()) << setting;
  }
  // The third entry is valid base64, but its 16 characters carry only 12 bytes, too few for a
  // 32-byte Ed25519 key. The last has the file's two lines with a key line of just 3 bytes.
  const std::string bad[] = {"", "not base64!", "RWRTii2GmBI6sohG", Base64Of("untrusted comment: x\nAAAA\n")};
  for (const std::string& setting : bad) {
    EXPECT_FALSE(ParseMinisignKey(setting).ok()) << setting;
  }
}

TEST_F(MinisignTest, OnlyTheOwnKeysUntamperedSignaturePasses) {
  const std::string data = "package bytes\n";
  const auto key = *ParseMinisignKey(Base64Of(keys_->PublicKeyFile(0)));
  const std::string good = keys_->Sign(0, data, "timestamp:1 file:package");
  const std::string legacy = keys_->Sign(0, data, "legacy", /*legacy=*/true);
  // The span only views the string's bytes, so the string must outlive the call that reads them.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The returned error is false when the signature is accepted, so EXPECT_FALSE means success
  // here.
  EXPECT_FALSE(VerifyMinisign(bytes(data), Base64Of(good), key));
  EXPECT_FALSE(VerifyMinisign(bytes(data), good, key));
  EXPECT_FALSE(VerifyMinisign(bytes(data), Base64Of(legacy), key));

  std::string edited_comment = good;
  // Both texts are 11 characters, so only the trusted comment changes. The signature over the data
  // still matches, and the one covering the comment has to catch the edit.
  edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string flipped = good;
  const size_t sig_line = flipped.find('\n') + 1;
  // Character 20 of the base64 line falls in byte 15, past the 2-byte algorithm and 8-byte key id,
  // so the signature itself is damaged while the key id still matches. The swap always gives a
  // different but valid base64 character.
  flipped[sig_line + 20] = flipped[sig_line + 20] == 'A' ? 'B' : 'A';
  const std::pair<std::string, const char*> bad[] = {
      {"", "no signature"},
      {Base64Of(keys_->Sign(1, data, "other")), "another key"},
      {Base64Of(keys_->Sign(0, "other bytes", "c")), "does not match"},
      {Base64Of(edited_comment), "trusted comment"},
      {Base64Of(flipped), ""},
      {Base64Of("untrusted comment: x\n"), "not a minisign signature"},
      {"@@@", "not a minisign signature"},
  };
  for (const auto& [signature, want] : bad) {
    const quorlane::Error err = VerifyMinisign(bytes(data), signature, key);
    ASSERT_TRUE(err) << want;
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
  // A prehashed signature over other data fails too.
  EXPECT_TRUE(VerifyMinisign(bytes(std::string("package bytes!\n")), good, key));
}

}  // namespace
}  // namespace tamrik::testing
