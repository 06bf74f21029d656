// The client configuration kept in memory and in its file, and the API
// address state: which addresses are tried in which order, and when a
// bootstrap is due.
#include "desktop/src/api/api_state.h"

#include "desktop/src/api/api_address.h"
#include "tests/desktop/helper/fake_helper_process.h"

namespace tamrik::testing {
namespace {

using std::chrono::seconds;

// Checks which addresses count as API addresses, how the address state orders them, when bootstrap
// URLs are handed out, and where the files live. The fixture's state reads its time from `now_`,
// so a test moves the clock by adding to it. Addresses come from four sources: the configuration,
// a remembered address, the bootstrap and the built-in list. The configuration file is loaded at
// first use, so a test must save it before it asks the state for anything.
TEST(IsApiUrl, TakesBaseAddressesOnly) {
  // A base address is https and a host, with a port or user allowed. A path is refused, even a
  // lone slash, and so is a query, while a fragment passes.
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com", true},
      {"https://api.example.com:8443", true},
      {"https://user@api.example.com#frag", true},
      {"https://[2001:db8::1]", true},
      {"https://api.example.com/", false},
      {"https://api.example.com/v1", false},
      {"https://api.example.com?x=1", false},
      {"http://api.example.com", false},
      {"HTTPS://api.example.com", true},  // the scheme parses case-insensitively
      {"api.example.com", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsApiUrl(text), want) << text;
}

class ApiStateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Set before `state_` is built and pointing at a fresh directory, so no configuration of the
  // user's is read.
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  ApiState state_{[this] { return now_; }, {"https://builtin.example"}, {"https://boot.example/bootstrap.json"}};
};

TEST_F(ApiStateTest, AddressesComeInOrderOnce) {
  EXPECT_EQ(state_.ApiAddresses(), std::vector<std::string>{"https://builtin.example"});
  // The number 5 and the address with a trailing slash are dropped, which leaves b, a and b again.
  state_.SetClientConfig(
      {{"api_endpoints", {"https://b.example", 5, "https://a.example/", "https://a.example", "https://b.example"}}});
  state_.RememberApiAddress("https://a.example");
  state_.SetBootstrapAddresses({"https://c.example", "https://c.example", "https://builtin.example"});
  // The remembered address leads, then the configuration's, the bootstrap's and the built-in ones.
  // An address keeps its first place: a is not repeated from the configuration, nor the built-in
  // one moved up.
  EXPECT_EQ(state_.ApiAddresses(), (std::vector<std::string>{"https://a.example", "https://b.example",
                                                             "https://c.example", "https://builtin.example"}));
  EXPECT_EQ(state_.ApiBase(), "https://a.example");

  ApiState empty([] { return std::chrono::steady_clock::now(); }, {}, {});
  // SetClientConfig changed only the other state's memory: this one uses the same folder and still
  // finds no address.
  EXPECT_TRUE(empty.ApiAddresses().empty());
  EXPECT_EQ(empty.ApiBase(), "");
}

TEST_F(ApiStateTest, ABootstrapIsDueOncePerTenMinutes) {
  state_.SetClientConfig({{"bootstrap_urls",
                           {"HTTPS://upper.example/b.json", "http://plain.example/b.json", "https://one.example/b.json",
                            "https://one.example/b.json"}}});
  // The upper-case scheme is dropped here, although IsApiUrl takes it, and so are plain http and
  // the repeat. The built-in URL comes last. Asking is what starts the ten minutes.
  EXPECT_EQ(state_.BootstrapUrlsDue(),
            (std::vector<std::string>{"https://one.example/b.json", "https://boot.example/bootstrap.json"}));
  now_ += seconds(599);
  EXPECT_EQ(state_.BootstrapUrlsDue(), std::nullopt);
  // 599 + 1 = 600 seconds since the first call. The refused call in between did not restart the
  // wait, but the successful one below does.
  now_ += seconds(1);
  EXPECT_TRUE(state_.BootstrapUrlsDue().has_value());
  EXPECT_EQ(state_.BootstrapUrlsDue(), std::nullopt);
}

TEST_F(ApiStateTest, TheConfigurationFileIsReadOnceAndWrittenCompactInNameOrder) {
  const std::string path = dir_.path() + "/Corvane/client-config.json";
  SaveClientConfig(Json::parse(R"({"zeta": 1, "api_endpoints": ["https://file.example"], "alpha": {"b": 1, "a": 2}})"));
  EXPECT_EQ(ReadFile(path), R"({"alpha":{"a":2,"b":1},"api_endpoints":["https://file.example"],"zeta":1})");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The first use loads the file; a later change of the file is not seen.
  EXPECT_EQ(state_.ApiAddresses().front(), "https://file.example");
  SaveClientConfig({{"api_endpoints", {"https://other.example"}}});
  EXPECT_EQ(state_.ClientConfig()["api_endpoints"][0], "https://file.example");

  std::ofstream(path) << "{not json";
  // A new state is needed, since `state_` has loaded its copy already and would not look at the
  // broken file.
  ApiState broken([] { return std::chrono::steady_clock::now(); }, {}, {});
  EXPECT_EQ(broken.ClientConfig(), Json(nullptr));
}

TEST(AppDataDir, FollowsTheEnvironment) {
  {
    ScopedEnv appdata("APPDATA", "/tmp/appdata");
    EXPECT_EQ(*AccountPath(), "/tmp/appdata/Corvane/account.json");
    EXPECT_EQ(*AppDataDir(), "/tmp/appdata/Corvane");
  }
  ScopedEnv appdata("APPDATA", nullptr);
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/config");
    EXPECT_EQ(*AppDataDir(), "/tmp/config/Corvane");
  }
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  // With the last of the three variables gone there is no folder to fall back on, and the error
  // names APPDATA.
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(AccountPath().error().Text(), "APPDATA is not set");
}

}  // namespace
}  // namespace tamrik::testing
