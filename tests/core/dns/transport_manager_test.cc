/*
 * Checks how TransportManager orders server starts by their dependencies, chooses and replaces the
 * default server, and refuses removals that would strand a dependent. The servers are stand-alone
 * objects that do no networking and only note their start in a journal shared through the fixture.
 * Make registers a factory for each described server and creates it through the manager, and
 * StartAll then takes the manager through the start stages. Tests look at the default or remove
 * servers only after that start has succeeded.
 */
#include "core/dns/transport_manager.h"

#include "core/adapter/manager_util.h"

#include <gtest/gtest.h>

#include "tests/core/adapter/test_components.h"
#include "tests/core/dns/dns_test_util.h"

namespace quorlane::dns {
namespace {

// A server that records its starts and depends on the given tags.
class Recorded : public TransportAdapter<> {
 public:
  // The journal is borrowed, not owned, and has to outlive the server; here it is the fixture's
  // started_.
  Recorded(std::string type, std::string tag, std::vector<std::string> deps, std::vector<std::string>* journal)
      : TransportAdapter(std::move(type), std::move(tag), std::move(deps)), journal_(journal) {}
  Error Start(adapter::StartStage stage) override {
    // Start takes a stage and may be called for several, so noting just this one keeps a server to
    // a single journal entry.
    if (stage == adapter::StartStage::kStart) journal_->push_back(Tag());
    return {};
  }
  Error Close() override { return {}; }

 private:
  std::vector<std::string>* journal_;
};

struct Server {
  std::string tag;
  std::vector<std::string> deps;
  // What the server reports as its type. It is not the name its factory is registered under, which
  // is the tag.
  std::string type = "udp";
};

class TransportManagerTest : public ::testing::Test {
 protected:
  // Builds a manager without starting it. An empty final_tag means that no default was named.
  std::shared_ptr<TransportManager> Make(const std::vector<Server>& servers, std::string final_tag = "") {
    auto registry = std::make_shared<adapter::DNSTransportRegistry>();
    auto manager = std::make_shared<TransportManager>(logger_, registry, nullptr, std::move(final_tag));
    // Supplies the server used when none is configured; DefaultFallbackAndFakeIPRules sees it
    // become the default and start.
    manager->Initialize([this]() -> Result<adapter::DNSTransportPtr> {
      return adapter::DNSTransportPtr(
          std::make_shared<Recorded>("local", "local", std::vector<std::string>{}, &started_));
    });
    for (const auto& s : servers) {
      auto deps = s.deps;
      // The tag doubles as the registered type name, so each server gets a factory of its own that
      // knows its dependencies. The lambda copies s because the registry keeps it beyond this loop
      // step.
      registry->Register<option::StubOptions>(
          s.tag,
          [this, s](const Context&, adapter::LoggerPtr, const std::string& tag,
                    option::StubOptions) -> Result<adapter::DNSTransportPtr> {
            return adapter::DNSTransportPtr(std::make_shared<Recorded>(s.type, tag, s.deps, &started_));
          });
      // The tag is passed twice, as the server's tag and as the type to look up. A failure is only
      // recorded, since gtest's ASSERT macros cannot be used in a function that returns a value.
      Error err = manager->Create(Context(), logger_, s.tag, s.tag, nullptr);
      EXPECT_FALSE(err) << err.Text();
    }
    return manager;
  }
  // Stops at the first stage that fails and returns its error, which the failure cases compare as
  // text.
  Error StartAll(TransportManager& m) {
    for (auto stage : adapter::kAllStages)
      if (Error err = m.Start(stage)) return err;
    return {};
  }
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::vector<std::string> started_;
};

// In the third case c waits for a and b, and a waits for b, so b, a, c is the only valid order.
// The default follows the configured order instead: in the first case it is a, although b starts
// first.
TEST_F(TransportManagerTest, ServersStartAfterTheirDependencies) {
  struct Case {
    std::vector<Server> servers;
    std::vector<std::string> order;
  } cases[] = {
      {{{"a", {"b"}}, {"b", {}}}, {"b", "a"}},
      {{{"b", {}}, {"a", {"b"}}}, {"b", "a"}},
      {{{"c", {"a", "b"}}, {"a", {"b"}}, {"b", {}}}, {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    // The cases share one journal, so entries of the case before must go.
    started_.clear();
    auto m = Make(c.servers);
    ASSERT_FALSE(StartAll(*m));
    EXPECT_EQ(started_, c.order);
    EXPECT_EQ(m->Default()->Tag(), c.servers[0].tag) << "without final the first server is the default";
  }
}

// A cycle is reported as a path that begins and ends with the same tag. Servers outside it are
// left out, as x is in the third case.
TEST_F(TransportManagerTest, StartFailuresNameTheCycleOrTheMissingServer) {
  struct Case {
    std::vector<Server> servers;
    std::string final_tag;
    std::string error;
  } cases[] = {
      {{{"a", {"a"}}}, "", "circular server dependency: a -> a"},
      {{{"a", {"b"}}, {"b", {"a"}}}, "", "circular server dependency: a -> b -> a"},
      {{{"x", {}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, "", "circular server dependency: a -> b -> c -> a"},
      {{{"a", {"nobody"}}}, "", "dependency[nobody] not found for server[a]"},
      {{{"a", {}}}, "missing", "default DNS server not found: missing"},
  };
  for (const auto& c : cases) {
    auto m = Make(c.servers, c.final_tag);
    Error err = StartAll(*m);
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST_F(TransportManagerTest, DefaultFallbackAndFakeIPRules) {
  auto empty = Make({});
  ASSERT_FALSE(StartAll(*empty));
  ASSERT_TRUE(empty->Default());
  EXPECT_EQ(empty->Default()->Tag(), "local");
  EXPECT_EQ(started_, std::vector<std::string>{"local"});

  auto m = Make({{"a", {}}});
  auto fake = [&](const std::string& tag) {
    auto registry = std::make_shared<adapter::DNSTransportRegistry>();
    // The lookup goes to the registry given to m by Make, which knows only the type "a", so
    // "fakeip" is not found.
    return m->Create(Context(), logger_, tag, "fakeip", nullptr);
  };
  EXPECT_EQ(fake("f").Text(), "transport type not found: fakeip");
}

TEST_F(TransportManagerTest, RemoveRefusesWithoutChangingAnything) {
  auto m = Make({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}});
  ASSERT_FALSE(StartAll(*m));
  // Both dependents are named, and the checks after it show that the refused call left the server
  // and the default in place.
  EXPECT_EQ(m->Remove("a").Text(), "server[a] is depended by b, c");
  EXPECT_TRUE(m->Transport("a"));
  EXPECT_EQ(m->Default()->Tag(), "a");
  EXPECT_TRUE(m->Remove("nobody").Is(adapter::ErrInvalid()));
  // Once b and c are gone nothing depends on a, so the call refused above now succeeds.
  EXPECT_FALSE(m->Remove("b"));
  EXPECT_FALSE(m->Remove("c"));
  EXPECT_FALSE(m->Remove("a"));
  // Removing the last server leaves no default at all; the local fallback does not step in after
  // the start.
  EXPECT_FALSE(m->Default());
  EXPECT_EQ(m->DefaultUnowned(), nullptr);
}

TEST_F(TransportManagerTest, RemovingTheDefaultPromotesTheFirstRemaining) {
  auto m = Make({{"a", {}}, {"b", {}}});
  ASSERT_FALSE(StartAll(*m));
  // A raw pointer that owns nothing: reading its tag after the removal works only because the
  // manager keeps the removed server alive.
  const adapter::DNSTransport* removed = m->DefaultUnowned();
  ASSERT_EQ(removed, m->Default().get());
  ASSERT_FALSE(m->Remove("a"));
  EXPECT_EQ(m->Default()->Tag(), "b");
  // The lock-free read follows, and a reader still holding the removed
  // default finds it alive.
  EXPECT_EQ(m->DefaultUnowned(), m->Default().get());
  EXPECT_EQ(removed->Tag(), "a");
  bool logged = false;
  for (const auto& line : logger_->Lines()) logged |= line.text == "updated default server to b";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quorlane::dns
