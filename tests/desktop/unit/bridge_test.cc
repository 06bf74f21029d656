/*
 * Follows a message through the bridge, where it is parsed, checked against the access list,
 * matched to a command and answered through a reply. The fixture registers small commands that
 * echo, read a typed argument, drop their reply or answer repeatedly, so that different endings
 * can be provoked. Call sends one message and returns what the recorder saw. The rule behind the
 * tests is that a call gets exactly one answer.
 */
#include "desktop/src/lib/bridge.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/app_context.h"

namespace tamrik {
namespace {

// The count is needed beside ok, since a reply that never settled and one that was rejected both
// leave ok false.
struct Settlement {
  int count = 0;
  bool ok = false;
  Json value;
};

// A reply that records how, and how often, it settled.
std::shared_ptr<Reply> Recorder(Settlement& s) {
  // The callback holds s by reference, so the Settlement must outlive the reply.
  return std::make_shared<Reply>([&s](bool ok, const Json& value) {
    ++s.count;
    s.ok = ok;
    s.value = value;
  });
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = BuildAppContext(AssetStore());
    ASSERT_TRUE(context.ok());
    context_.emplace(std::move(context).value());
    bridge_.emplace(context_->authority);
    bridge_->AddCommand("echo", [](Invocation& call) { call.reply->Resolve(call.args); });
    bridge_->AddCommand("flag", [](Invocation& call) {
      auto v = ArgBool(call, "connected");
      // A missing or mistyped argument becomes a rejection with the helper's own text, and the
      // command stops before it reads the value.
      if (!v.ok()) return call.reply->Reject(v.error().Text());
      call.reply->Resolve(*v);
    });
    bridge_->AddCommand("number", [](Invocation& call) {
      auto v = ArgInteger(call, "gatewayId");
      if (!v.ok()) return call.reply->Reject(v.error().Text());
      call.reply->Resolve(*v);
    });
    bridge_->AddCommand("forgets", [](Invocation&) {});  // drops its reply
    // Only the first answer may count, so the table below expects success with the value 1.
    bridge_->AddCommand("twice", [](Invocation& call) {
      call.reply->Resolve(1);
      call.reply->Resolve(2);
      call.reply->Reject("three");
    });
    bridge_->AddPluginCommand("plugin:window|show", [this](Invocation& call) {
      // Leaves a trace of the caller, so an empty shown_by_ tells a test that the command did not
      // run.
      shown_by_ = call.source.window_label;
      call.reply->Resolve(nullptr);
    });
  }

  Settlement Call(const std::string& message, const CallSource& source) {
    Settlement s;
    bridge_->Handle(message, source, Recorder(s));
    // The commands here settle or drop their reply before Handle returns, so the result is already
    // final at this point.
    return s;
  }

  // Declared before bridge_ and so destroyed after it, because the bridge is built from the
  // authority held in here.
  std::optional<AppContext> context_;
  std::optional<Bridge> bridge_;
  std::string shown_by_;
};

const CallSource kMain{"main", "main", "tamrik://localhost/", true};
const CallSource kRemote{"main", "main", "https://evil.example/", false};

TEST_F(BridgeTest, EveryCallSettlesExactlyOnce) {
  struct Case {
    std::string message;
    CallSource source;
    bool ok;
    Json value;
  };
  // Refused and unknown commands are kept apart: plugin:image|new passes the access list but has
  // no handler here, so it is "not found", while plugin:window|hide is stopped by the list.
  // Missing args count as an empty object, but an array is rejected. The number
  // 18446744073709551615 is 2^64 - 1, above the largest i64, and must be refused rather than
  // wrapped to a negative value.
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"a":1}})", kMain, true, Json{{"a", 1}}},
      {R"({"cmd":"echo"})", kMain, true, Json::object()},
      {R"({"cmd":"plugin:window|show","args":{}})", kMain, true, nullptr},
      {R"({"cmd":"no_such_command"})", kMain, false, "Command no_such_command not found"},
      {R"({"cmd":"Echo"})", kMain, false, "Command Echo not found"},
      {R"({"cmd":"plugin:image|new"})", kMain, false, "Command plugin:image|new not found"},
      {R"({"cmd":"plugin:window|hide"})", kMain, false, "plugin:window|hide not allowed by the access list"},
      {R"({"cmd":"plugin:updater|check"})", kMain, false, "plugin:updater|check not allowed by the access list"},
      {R"({"cmd":"echo","args":{}})", kRemote, false, "echo not allowed by the access list"},
      {R"({"cmd":"plugin:window|show"})", kRemote, false, "plugin:window|show not allowed by the access list"},
      {R"({"cmd":"forgets"})", kMain, false, "the command ended without a reply"},
      {R"({"cmd":"twice"})", kMain, true, 1},
      {R"(not json)", kMain, false, "invalid bridge message"},
      {R"({"args":{}})", kMain, false, "invalid bridge message"},
      {R"({"cmd":7})", kMain, false, "invalid bridge message"},
      {R"({"cmd":"echo","args":[1]})", kMain, false, "invalid args for command `echo`: expected a map"},
      {R"({"cmd":"flag","args":{"connected":true}})", kMain, true, true},
      {R"({"cmd":"flag","args":{}})", kMain, false,
       "invalid args `connected` for command `flag`: command flag missing required key connected"},
      {R"({"cmd":"flag","args":{"connected":"true"}})", kMain, false,
       "invalid args `connected` for command `flag`: invalid type: string \"true\", expected a "
       "boolean"},
      {R"({"cmd":"number","args":{"gatewayId":3}})", kMain, true, 3},
      {R"({"cmd":"number","args":{"gatewayId":3.5}})", kMain, false,
       "invalid args `gatewayId` for command `number`: invalid type: floating point `3.5`, "
       "expected i64"},
      {R"({"cmd":"number","args":{"gatewayId":18446744073709551615}})", kMain, false,
       "invalid args `gatewayId` for command `number`: invalid type: integer "
       "`18446744073709551615`, expected i64"},
  };
  for (const Case& c : cases) {
    const Settlement s = Call(c.message, c.source);
    EXPECT_EQ(s.count, 1) << c.message;
    EXPECT_EQ(s.ok, c.ok) << c.message;
    EXPECT_EQ(s.value, c.value) << c.message;
  }
}

TEST_F(BridgeTest, RefusedCallsRunNothing) {
  // This call has a local page but the wrong window, and the next one the right label but a remote
  // page. The final call meets both conditions, which proves that the command does leave its trace
  // when it runs.
  Call(R"({"cmd":"plugin:window|show"})", {"support", "support", "tamrik://localhost/", true});
  Call(R"({"cmd":"plugin:window|show"})", kRemote);
  EXPECT_EQ(shown_by_, "");
  Call(R"({"cmd":"plugin:window|show"})", kMain);
  EXPECT_EQ(shown_by_, "main");
}

TEST(Reply, ALateReplyAfterSettlingIsIgnored) {
  Settlement s;
  {
    // The inner scope releases the reply before the checks, so they also cover its destruction:
    // dropping a reply that has already settled must not add another answer.
    auto reply = Recorder(s);
    reply->Reject("first");
    reply->Resolve(1);
  }
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "first");
}

}  // namespace
}  // namespace tamrik
