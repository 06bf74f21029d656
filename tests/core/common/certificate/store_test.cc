// The certificate store: the store values, PEM texts, files and
// directories, and rebuilds on change that keep the old pool on failure.
#include "core/certificate/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/option/options.h"
#include "core/transport/tls/verify.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/support/wait_until.h"

namespace quorlane::certificate {
namespace {

using tlstest::Pki;
using tlstest::TempDir;

// The key material is generated on first use and then shared, so a certificate added in one helper
// matches the leaf checked in another. It is held through a pointer that is not deleted, so no
// destructor runs at exit.
const Pki& SharedPki() {
  static const Pki* pki = new Pki();
  return *pki;
}

// Whether the pool verifies the test leaf for foo.test.
bool Trusts(const std::shared_ptr<X509_STORE>& pool) {
  // VerifyChain returns an error value that converts to true on failure, hence the negation. The
  // leaf is parsed again on each call, and the current time is passed, so the leaf must be within
  // its validity period when the test runs.
  auto leaf = tls::ParseCertificates(SharedPki().leaf.pem.certificate);
  return !tls::VerifyChain(pool, leaf[0].get(), nullptr, "foo.test", false, std::chrono::system_clock::now());
}

// The object list is borrowed from the pool and must not be freed. It stays valid only while the
// caller holds the pool.
size_t Count(const std::shared_ptr<X509_STORE>& pool) {
  return static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(pool.get())));
}

// A test that has to read the log passes its own logger; the others get a fresh one that nobody
// looks at.
Result<std::shared_ptr<Store>> Make(option::CertificateOptions options,
                                    adapter::LoggerPtr logger = std::make_shared<testing::CaptureLogger>()) {
  return NewStore(Context::Background(), std::move(logger), options);
}

// Each accepted store value is built twice: bare, and with the test CA added as PEM text. Only the
// second pool may verify the leaf, which shows that the trust comes from the added text and not
// from the base store.
TEST(CertificateStore, StoreValues) {
  const Pki& pki = SharedPki();
  struct Case {
    std::string store;
    std::string error;  // empty: built
  };
  // Names are matched with case, so "system" builds while "System" is refused as unknown.
  std::vector<Case> cases = {{"", ""},
                             {"system", ""},
                             {"mozilla", ""},
                             {"none", ""},
                             {"chrome",
                              "certificate store chrome is not available in this build: it was built without a copy "
                              "of the Chrome Root Store"},
                             {"System", "unknown certificate store: System"}};
  for (const auto& c : cases) {
    option::CertificateOptions options;
    options.store = c.store;
    auto bare = Make(options);
    if (!c.error.empty()) {
      ASSERT_FALSE(bare.ok()) << c.store;
      EXPECT_EQ(bare.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(bare.ok()) << c.store << ": " << bare.error().Text();
    EXPECT_FALSE(Trusts((*bare)->Pool())) << c.store;
    options.certificate = {pki.ca.pem.certificate};
    auto extra = Make(options);
    ASSERT_TRUE(extra.ok());
    EXPECT_TRUE(Trusts((*extra)->Pool())) << c.store;
  }
  option::CertificateOptions mozilla;
  mozilla.store = "mozilla";
  mozilla.certificate = {pki.ca.pem.certificate};
  // The exact size of the bundled set may change, so only a lower bound is checked. Without it, an
  // empty set would still satisfy the next comparison.
  EXPECT_GT(Count(NewMozillaIncluded()), 100u);
  // Configured certificates join the base store instead of replacing it: the included count plus
  // the one test CA.
  EXPECT_EQ(Count((*Make(mozilla))->Pool()), Count(NewMozillaIncluded()) + 1);
  option::CertificateOptions none;
  none.store = "none";
  EXPECT_EQ(Count((*Make(none))->Pool()), 0u);
}

TEST(CertificateStore, TextsAndFiles) {
  const Pki& pki = SharedPki();
  TempDir dir;
  // The PEM markers are correct but the body is no certificate, so this text fails for its
  // content, unlike "junk", which has no markers at all.
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string not_pem = dir.Write("not.pem", "no certificate");
  struct Case {
    std::string name;
    option::CertificateOptions options;
    std::string error;
  };
  // Each options value gives the store, the PEM texts, the file paths and the directories, in that
  // order. One good text is enough to outweigh a broken one, but a missing file is an error. A
  // missing directory is accepted, since it may appear later, whereas a path that exists but is a
  // plain file is refused.
  std::vector<Case> cases = {
      {"OneGoodOneBroken", {"none", {pki.ca.pem.certificate, broken}, {}, {}}, ""},
      {"AllBroken",
       {"none", {broken, "junk"}, {}, {}},
       "initializing certificate store: invalid certificate PEM strings"},
      {"File", {"none", {}, {pki.ca.cert_path}, {}}, ""},
      {"MissingFile",
       {"none", {}, {dir.path() + "/missing.pem"}, {}},
       "initializing certificate store: open " + dir.path() + "/missing.pem: No such file or directory"},
      {"FileWithoutCertificate",
       {"none", {}, {not_pem}, {}},
       "initializing certificate store: invalid certificate PEM file: " + not_pem},
      {"MissingDirectory", {"none", {}, {}, {dir.path() + "/absent"}}, ""},
      {"DirectoryIsAFile",
       {"none", {}, {}, {not_pem}},
       "initializing certificate store: invalid certificate directory: " + not_pem},
  };
  for (const auto& c : cases) {
    auto store = Make(c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(store.ok()) << c.name << ": " << store.error().Text();
    } else {
      ASSERT_FALSE(store.ok()) << c.name;
      // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
      // real message may carry more detail after the expected text.
      EXPECT_EQ(store.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << store.error().Text();
    }
  }
}

TEST(CertificateStore, DirectoriesSkipSameFolderLinksAndReadThroughOthers) {
  const Pki& pki = SharedPki();
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/roots");
  std::filesystem::create_directories(dir.path() + "/elsewhere");
  dir.Write("roots/ca.pem", pki.ca.pem.certificate);
  dir.Write("roots/readme.txt", "not a certificate");
  // The link target is relative and stays inside roots, so reading both names would load the same
  // certificate twice. This is the entry the listing has to drop.
  ASSERT_EQ(::symlink("ca.pem", (dir.path() + "/roots/abcd1234.0").c_str()), 0);
  dir.Write("elsewhere/other.pem", pki.other_ca.pem.certificate);
  // This target lies outside roots and is reachable only through the link, so dropping the link
  // would lose a certificate.
  ASSERT_EQ(::symlink("../elsewhere/other.pem", (dir.path() + "/roots/other.0").c_str()), 0);
  std::filesystem::create_directories(dir.path() + "/roots/sub");

  auto entries = ReadUniqueDirectoryEntries(dir.path() + "/roots");
  ASSERT_TRUE(entries.ok());
  // Only the same-folder link abcd1234.0 is gone. The text file and the subdirectory are still
  // listed, so sorting out what holds a certificate is not the listing's job.
  EXPECT_EQ(*entries, (std::vector<std::string>{"ca.pem", "other.0", "readme.txt", "sub"}));

  option::CertificateOptions options;
  options.store = "none";
  options.certificate_directory_path = {dir.path() + "/roots"};
  auto store = Make(options);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // Two objects: ca.pem, and other.pem read through its link. readme.txt and sub add nothing and
  // do not make the load fail.
  EXPECT_EQ(Count((*store)->Pool()), 2u);
}

TEST(CertificateStore, ReloadsAndKeepsThePoolOnABadRewrite) {
  const Pki& pki = SharedPki();
  TempDir dir;
  std::string file = dir.Write("extra.pem", pki.other_ca.pem.certificate);
  option::CertificateOptions options;
  options.store = "none";
  options.certificate_path = {file};
  // This directory does not exist yet but its parent does, which is what Start needs in order to
  // notice it appearing.
  options.certificate_directory_path = {dir.path() + "/later"};
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto store = Make(options, logger);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  ASSERT_FALSE((*store)->Start(adapter::StartStage::kStart));
  EXPECT_FALSE(Trusts((*store)->Pool()));

  // A directory made later is read when it appears.
  std::filesystem::create_directories(dir.path() + "/later.tmp");
  // The directory is filled under another name and then renamed, so it appears with its
  // certificate already inside. Creating it in place could let a reload run while it was still
  // empty.
  dir.Write("later.tmp/ca.pem", pki.ca.pem.certificate);
  std::filesystem::rename(dir.path() + "/later.tmp", dir.path() + "/later");
  EXPECT_TRUE(testutil::WaitUntil([&] { return Trusts((*store)->Pool()); }));

  // The failed reload says so in the log; by then the pool would have
  // changed had it been replaced.
  auto before = (*store)->Pool();
  dir.Write("extra.pem", "nothing");
  const std::string refusal = "reload certificates: invalid certificate PEM file: " + file;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto lines = logger->Lines();
    return !lines.empty() && lines.back().text == refusal;
  }));
  // The same pointer means that no new pool was published. Holding `before` also keeps the old
  // pool alive, so its address cannot be reused by a new one and confuse the comparison.
  EXPECT_EQ((*store)->Pool(), before);
  EXPECT_EQ(logger->Lines().back().level, log::kLevelError);

  // The content equals that of the first load, so the test waits for a different pool object and
  // not for different trust.
  dir.Write("extra.pem", pki.other_ca.pem.certificate);
  EXPECT_TRUE(testutil::WaitUntil([&] { return (*store)->Pool() != before; }));
  EXPECT_EQ((*store)->Close(), Error{});
}

TEST(CertificateStore, MissingParentFailsStart) {
  TempDir dir;
  option::CertificateOptions options;
  options.store = "none";
  options.certificate_directory_path = {dir.path() + "/no/such"};
  auto store = Make(options);
  // Building succeeds even though neither "no" nor "no/such" exists. The failure comes from Start,
  // which tries to watch the parent of the configured directory.
  ASSERT_TRUE(store.ok());
  Error err = (*store)->Start(adapter::StartStage::kStart);
  EXPECT_EQ(err.Text(), "watch " + dir.path() + "/no: No such file or directory");
}

}  // namespace
}  // namespace quorlane::certificate
