// Remote rule sets over HTTP/2 against nginx: the sets of one core start
// share one connection to their server (HTTP/1.1 dials one per set), and a
// rule set larger than every window arrives intact.
#include <gtest/gtest.h>

#include <random>

#include "core/adapter/http_start_context.h"
#include "tests/core/route/rule/rule_set_remote_fixture.h"
#include "tests/core/route/rule/rule_set_test_util.h"

namespace quorlane::rule {
namespace {

using namespace remotetest;
using testing::MatchesDomain;
using testing::SuffixFile;

TEST(RemoteRuleSetHTTP2, TheSetsOfOneStartShareOneConnection) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  // Three sets are fetched in both cases. HTTP/1.1 needs a dial for each, while HTTP/2 carries the
  // three requests over one.
  const struct {
    Transport transport;
    int dials;
  } cases[] = {{Transport::kHTTPS, 3}, {Transport::kHTTP2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TransportName(c.transport));
    // Made anew for each transport, so that neither the access log nor the cache file carries
    // anything over from the previous round.
    TempDir dir;
    Pki pki;
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const auto& name : names) WriteFile(dir.path() + "/www/" + name + ".qlk", SuffixFile({name + ".example"}));
    Nginx nginx(dir, c.transport, &pki);
    ASSERT_TRUE(nginx.ready());
    RemoteSetup setup(dir.path() + "/cache.db", &pki);
    // Handed to every set's StartContext, which is what lets them share a connection; it is closed
    // once the last set has started.
    auto start = adapter::NewHTTPStartContext(setup.ctx);
    std::vector<std::shared_ptr<RemoteRuleSet>> sets;
    for (const auto& name : names) {
      sets.push_back(setup.Set("https://127.0.0.1:" + std::to_string(nginx.port()) + "/" + name + ".qlk", {}, name));
      ASSERT_FALSE(sets.back()->StartContext(setup.ctx, start.get())) << name;
    }
    start->Close();
    EXPECT_EQ(setup.direct->dials, c.dials);
    // The helper waits for nginx to write its lines, and gives -1 if a 200 answer went over
    // another protocol.
    EXPECT_EQ(LoggedAnswers(dir.path() + "/access.log", 3, 200, ServedProtocol(c.transport)), 3);
    for (size_t i = 0; i < sets.size(); ++i) {
      EXPECT_TRUE(MatchesDomain(*sets[i], "www." + names[i] + ".example"));
      // Each set must also miss its neighbour's name, the last one wrapping round to "a", so
      // answers swapped between requests would be caught.
      EXPECT_FALSE(MatchesDomain(*sets[i], "www." + names[(i + 1) % 3] + ".example"));
      (void)sets[i]->Close();
    }
  }
}

TEST(RemoteRuleSetHTTP2, ALargeRuleSetArrivesIntact) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  Pki pki;
  // Names of random letters barely compress: several megabytes, more than
  // the connection's window.
  std::mt19937 random(58);
  std::vector<std::string> suffixes;
  // A random letter carries about 4.7 bits, so 16 of them take some 9.4 bytes even when well
  // packed, and 700000 names about 6.6 MB.
  for (int i = 0; i < 700000; ++i) {
    std::string name(16, 'a');
    for (char& ch : name) ch = char('a' + random() % 26);
    suffixes.push_back(name + ".example");
  }
  const auto content = SuffixFile(suffixes);
  // Guards the premise of the test: at 4 MiB or less the file might no longer exceed the window.
  ASSERT_GT(content.size(), size_t(4) << 20);
  WriteFile(dir.path() + "/www/large.qlk", content);
  Nginx nginx(dir, Transport::kHTTP2, &pki);
  ASSERT_TRUE(nginx.ready());
  RemoteSetup setup(dir.path() + "/cache.db", &pki);
  auto set = setup.Set("https://127.0.0.1:" + std::to_string(nginx.port()) + "/large.qlk");
  ASSERT_FALSE(set->StartContext(setup.ctx, nullptr));
  // "r" is the tag that RemoteSetup::Set gives when none is passed.
  auto saved = setup.Cache()->LoadRuleSet("r");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->content == content);
  EXPECT_EQ(LoggedAnswers(dir.path() + "/access.log", 1, 200, "HTTP/2.0"), 1);
  set->IncRef();
  EXPECT_TRUE(MatchesDomain(*set, "www." + suffixes.front()));
  // The first and last names generated both have to be found.
  EXPECT_TRUE(MatchesDomain(*set, "www." + suffixes.back()));
  EXPECT_FALSE(MatchesDomain(*set, "www.absent.example"));
  set->DecRef();
  (void)set->Close();
}

}  // namespace
}  // namespace quorlane::rule
