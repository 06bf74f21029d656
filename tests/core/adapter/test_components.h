// Small components for lifecycle tests: a logger that keeps its lines, and
// an outbound, inbound, endpoint and service whose starts and closes are
// recorded in one shared journal and can be told to fail.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/adapter/dns.h"
#include "core/adapter/endpoint.h"
#include "core/adapter/inbound.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/adapter/service.h"
#include "core/common/taskmonitor/clock.h"
#include "core/common/log/logger.h"

namespace quorlane::testing {

// Keeps each message with its level in the order the calls took the lock. The context is dropped,
// and one mutex guards the lines, so components may log from several threads while a test reads.
class CaptureLogger : public log::ContextLogger {
 public:
  // Every level is wanted, so code that asks before it formats a message still logs its debug
  // lines here.
  bool Wants(log::Level) const override { return true; }
  void Log(const Context&, log::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message)});
  }
  struct Line {
    log::Level level;
    std::string text;
    bool operator==(const Line&) const = default;
  };
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Takes no lock itself: Lines() already does, and locking the non-recursive mutex twice in one
  // thread would deadlock. The loop runs over the copy that Lines() returned, which lives until
  // the loop ends.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.text);
    return out;
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// What the test components did, in order: "start outbound a", "close inbound b".
struct Journal {
  // Record and Events hold this while they touch the containers below. It is not recursive, so
  // neither may be called by a thread that already holds it.
  std::mutex mu;
  std::vector<std::string> events;
  std::set<std::string> fail;                            // events that fail, as "<event>"
  std::map<std::string, std::chrono::nanoseconds> slow;  // events that take this long on the manual clock
  // Null unless a test sets it, and without it the entries in slow have no effect.
  std::shared_ptr<taskmonitor::ManualClock> clock;

  // Notes the event, lets its configured time pass on the manual clock, then reports success or
  // the configured failure. A failing event is still listed: with "close inbound b" in fail,
  // Events() contains that text and the caller gets the error "close inbound b failed". Both
  // lookups need the exact event text, including the stage word and the tag.
  Error Record(const std::string& event) {
    std::chrono::nanoseconds delay{0};
    {
      // This scope ends before the clock moves, so code that runs during Advance can record events
      // of its own without deadlock.
      std::lock_guard lock(mu);
      events.push_back(event);
      if (auto it = slow.find(event); it != slow.end()) delay = it->second;
    }
    if (delay.count() && clock) clock->Advance(delay);
    // Failures are looked up after the delay, so a slow event can also fail, and it does so once
    // its time has passed.
    std::lock_guard lock(mu);
    if (fail.count(event)) return Error::New(event + " failed");
    return {};
  }
  // Returns a copy, so later events do not change a list that a test is already comparing.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Gives the first word of a start event. Each stage has its own name, so one component started
// through several stages leaves one event per stage.
inline std::string StageWord(adapter::StartStage stage) { return std::string(adapter::StageName(stage)); }

// An outbound whose type, tag and dependencies are whatever the test passes in, so a test can lay
// out any dependency graph, even one with missing tags or cycles. Start and Close go to the shared
// journal and return what Record decides.
class TestOutbound : public adapter::Outbound {
 public:
  TestOutbound(std::shared_ptr<Journal> journal, std::string tag, std::vector<std::string> deps,
               std::string type = "test")
      : journal_(std::move(journal)), type_(std::move(type)), tag_(std::move(tag)), deps_(std::move(deps)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  // Called once for each stage; the stage becomes part of the event, so a test can make a single
  // stage fail or run slowly.
  Error Start(adapter::StartStage stage) override {
    return journal_->Record(fmt::format("{} outbound {}", StageWord(stage), tag_));
  }
  Error Close() override { return journal_->Record("close outbound " + tag_); }
  // A coroutine, so the refusal arrives as the result of the awaited task and not as an exception.
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Error::New("test outbound does not dial");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("test outbound does not dial");
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string type_, tag_;
  std::vector<std::string> deps_;
};

// Has no dependencies to report, so its place in the journal depends on the code that starts it
// and not on other tags.
class TestInbound : public adapter::Inbound {
 public:
  TestInbound(std::shared_ptr<Journal> journal, std::string tag) : journal_(std::move(journal)), tag_(std::move(tag)) {}
  std::string Type() const override { return "test"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override {
    return journal_->Record(fmt::format("{} inbound {}", StageWord(stage), tag_));
  }
  Error Close() override { return journal_->Record("close inbound " + tag_); }

 private:
  std::shared_ptr<Journal> journal_;
  std::string tag_;
};

// Carries dependencies as TestOutbound does, but its events say "endpoint", which keeps the two
// apart in the journal even when they share a tag.
class TestEndpoint : public adapter::Endpoint {
 public:
  TestEndpoint(std::shared_ptr<Journal> journal, std::string tag, std::vector<std::string> deps = {})
      : journal_(std::move(journal)), tag_(std::move(tag)), deps_(std::move(deps)) {}
  // Must stay equal to the name TestRegistries registers the endpoint under; it differs from the
  // outbound's "test", so a lookup by type cannot mix up the two.
  std::string Type() const override { return "testep"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  Error Start(adapter::StartStage stage) override {
    return journal_->Record(fmt::format("{} endpoint {}", StageWord(stage), tag_));
  }
  Error Close() override { return journal_->Record("close endpoint " + tag_); }
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Error::New("no");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("no");
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string tag_;
  std::vector<std::string> deps_;
};

// Journals its starts and closes under the word "service", so its events can be ordered against
// those of the other kinds in the same journal.
class TestService : public adapter::Service {
 public:
  TestService(std::shared_ptr<Journal> journal, std::string tag) : journal_(std::move(journal)), tag_(std::move(tag)) {}
  std::string Type() const override { return "test"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override {
    return journal_->Record(fmt::format("{} service {}", StageWord(stage), tag_));
  }
  Error Close() override { return journal_->Record("close service " + tag_); }

 private:
  std::shared_ptr<Journal> journal_;
  std::string tag_;
};

// Keeps its type as a member, unlike the inbound and the service, because TestRegistries builds
// this one class under several type names.
class TestDNSTransport : public adapter::DNSTransport {
 public:
  TestDNSTransport(std::shared_ptr<Journal> journal, std::string type, std::string tag)
      : journal_(std::move(journal)), type_(std::move(type)), tag_(std::move(tag)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override {
    return journal_->Record(fmt::format("{} dns {}", StageWord(stage), tag_));
  }
  Error Close() override { return journal_->Record("close dns " + tag_); }

 private:
  std::shared_ptr<Journal> journal_;
  std::string type_, tag_;
};

// The option record of the test types: the dependencies of an outbound.
struct TestOptions {
  std::vector<std::string> dependencies;
  // Names each field to a visitor the caller supplies, so one listing can serve every kind of
  // visitor. A new option has to be added here or visitors will not see it.
  template <class V>
  void Fields(V& v) {
    v.Field("dependencies", dependencies);
  }
};

// Registries whose "test" types build the components above.
struct TestRegistries {
  // Declared before the registries and read by the constructor. Every component the factories
  // build writes to this one journal, which is what makes the order across kinds visible.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<adapter::InboundRegistry> inbound = std::make_shared<adapter::InboundRegistry>();
  std::shared_ptr<adapter::OutboundRegistry> outbound = std::make_shared<adapter::OutboundRegistry>();
  std::shared_ptr<adapter::EndpointRegistry> endpoint = std::make_shared<adapter::EndpointRegistry>();
  std::shared_ptr<adapter::DNSTransportRegistry> dns = std::make_shared<adapter::DNSTransportRegistry>();
  std::shared_ptr<adapter::ServiceRegistry> service = std::make_shared<adapter::ServiceRegistry>();

  // Fills the registries with factories that pass on the journal and the tag. The outbound and
  // endpoint factories also hand over the dependencies from the options; the others ignore their
  // options.
  TestRegistries() {
    // The factories capture this shared pointer by value and not the surrounding object, so the
    // journal lives as long as any registry that holds a factory.
    auto j = journal;
    outbound->Register<TestOptions>(
        "test",
        [j](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
            TestOptions o) -> Result<std::shared_ptr<adapter::Outbound>> {
          return std::shared_ptr<adapter::Outbound>(std::make_shared<TestOutbound>(j, tag, o.dependencies));
        });
    // A stub has a message in place of a factory, which lets tests tell a type that is known but
    // unavailable from one that was never registered.
    outbound->RegisterStub<TestOptions>("broken", "outbound type broken is not available in this build");
    inbound->RegisterStub<TestOptions>("broken", "inbound type broken is not available in this build");
    inbound->Register<TestOptions>("test",
                                   [j](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
                                       TestOptions) -> Result<std::shared_ptr<adapter::Inbound>> {
                                     return std::shared_ptr<adapter::Inbound>(std::make_shared<TestInbound>(j, tag));
                                   });
    endpoint->Register<TestOptions>(
        "testep",
        [j](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
            TestOptions o) -> Result<std::shared_ptr<adapter::Endpoint>> {
          return std::shared_ptr<adapter::Endpoint>(std::make_shared<TestEndpoint>(j, tag, o.dependencies));
        });
    // The lambda copies only the pointer in type. That is enough because the names are string
    // literals, which last for the whole program.
    for (const char* type : {"test", "fakeip", "local"})
      dns->Register<TestOptions>(
          type,
          [j, type](const Context&, adapter::LoggerPtr, const std::string& tag,
                    TestOptions) -> Result<std::shared_ptr<adapter::DNSTransport>> {
            return std::shared_ptr<adapter::DNSTransport>(std::make_shared<TestDNSTransport>(j, type, tag));
          });
    dns->RegisterStub<TestOptions>("broken", "dns server type broken is not available in this build");
    service->Register<TestOptions>("test",
                                   [j](const Context&, adapter::LoggerPtr, const std::string& tag,
                                       TestOptions) -> Result<std::shared_ptr<adapter::Service>> {
                                     return std::shared_ptr<adapter::Service>(std::make_shared<TestService>(j, tag));
                                   });
  }

  // Wraps a dependency list in the type-erased options form, for passing to code that takes
  // options of any type.
  static std::shared_ptr<option::AnyOptions> Deps(std::vector<std::string> deps) {
    return option::MakeOptions(TestOptions{std::move(deps)});
  }
};

}  // namespace quorlane::testing
