// The service commands through the command table, against the fake
// service and the scriptable fake helper.
#include "desktop/src/lib/native_texts.h"
#include "tests/desktop/api/service_fixture.h"
#include "tests/desktop/helper/fake_helper_process.h"

namespace tamrik::testing {
namespace {

// Sends the service commands through the command table to a fake service on loopback, then checks
// both the request that arrived and the answer the page gets. SetUp makes the service listen
// before it builds the table, because the table takes the service's address at construction.
// Service().Override swaps the reply of one route for the calls that follow, and
// Service().Requests shows what came in. The helper is a child process started only by the test
// that needs it.
class ServiceCommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    address_ = Service().Listen();
    commands_.emplace(HelperLimits{}, HelperProbes{}, std::vector<std::string>{address_});
  }
  void TearDown() override {
    // The table goes first, so it no longer exists when the base drops the service, reads the
    // captured standard error and removes the directory.
    commands_.reset();
    ServiceTest::TearDown();
  }
  void StartHelper(Json methods) {
    helper_.emplace(helper_dir_, socket_, std::move(methods));
    ASSERT_TRUE(helper_->ready());
  }

  // Declaration order matters: the directory must exist before the socket path and the variable
  // built from it. Destruction runs in reverse, so the helper process ends before its directory is
  // removed.
  TempDir helper_dir_;
  std::string socket_ = helper_dir_.path() + "/helper.sock";
  ScopedEnv override_{"TAMRIK_HELPER_SOCKET", socket_.c_str()};
  std::string address_;
  std::optional<Commands> commands_;
  std::optional<FakeHelper> helper_;
};

// Each command's request, and the reply handed back whole.
TEST_F(ServiceCommandsTest, EachCommandSendsItsRequest) {
  struct Case {
    const char* command;
    Json args;
    const char* route;
    const char* body;
  };
  const Case cases[] = {
      {"fetch_gateways", Json::object(), "GET /api/gateways", ""},
      {"get_subscription", Json::object(), "GET /api/subscription", ""},
      {"get_plans", Json::object(), "GET /api/plans", ""},
      {"get_notice", Json::object(), "GET /api/notice", ""},
      {"get_regions", Json::object(), "GET /api/regions", ""},
      {"get_invite", Json::object(), "GET /api/invite", ""},
      {"start_checkout", Json::object(), "POST /api/checkout", "{}"},
      {"start_checkout", {{"plan", nullptr}}, "POST /api/checkout", "{}"},
      {"start_checkout", {{"plan", ""}}, "POST /api/checkout", "{}"},
      {"start_checkout", {{"plan", "region_7"}}, "POST /api/checkout?plan=region_7", "{}"},
      // A plan of the page stays one query value, whatever it holds.
      {"start_checkout", {{"plan", "pro&x=1#f ü"}}, "POST /api/checkout?plan=pro%26x%3D1%23f%20%C3%BC", "{}"},
      {"report_gateway",
       {{"gatewayId", -1}, {"reason", "slow"}},
       "POST /api/gateway/report",
       R"({"gateway_id":-1,"reason":"slow"})"},
      {"choose_region", {{"regionId", 7}}, "POST /api/region", R"({"region_id":7})"},
  };
  for (const Case& c : cases) {
    const auto reply = commands_->Call(c.command, c.args);
    ASSERT_TRUE(reply.first) << c.command << ": " << reply.second;
    // The reply names the request it answers, which shows that the page got the answer to this
    // very command.
    EXPECT_EQ(reply.second["data"]["route"], c.route) << c.command;
    const auto requests = Service().Requests();
    // The newest request is the command's own; in the first pass a registration comes before it.
    const Recorded& last = requests.back();
    EXPECT_EQ(last.method + " " + last.target, c.route);
    EXPECT_EQ(last.body, c.body) << c.command;
    EXPECT_FALSE(last.Bearer().empty());
  }
  // One registration serves all thirteen calls: the account is kept and its token used again.
  EXPECT_EQ(Service().Requests("POST", "/api/register").size(), 1u);

  // A read hands on a refusal; a write turns it into its text.
  Service().Override("GET /api/gateways", [](const Recorded&) {
    return ServiceReply{200, R"({"code":5,"msg":"expired"})"};
  });
  EXPECT_EQ(commands_->Call("fetch_gateways"), std::make_pair(true, Json::parse(R"({"code":5,"msg":"expired"})")));
  Service().Override("POST /api/checkout", [](const Recorded&) {
    return ServiceReply{200, R"({"code":5,"msg":"sold out"})"};
  });
  EXPECT_EQ(commands_->Call("start_checkout"), std::make_pair(false, Json("sold out")));
}

TEST_F(ServiceCommandsTest, ClientConfigIsAcceptedOnlyAsAnObjectWithCodeZero) {
  EXPECT_EQ(commands_->Call("get_client_config"), std::make_pair(true, Json::object()));
  struct Case {
    int status;
    const char* body;
    const char* want;  // the reply, which is also the kept copy
  };
  // The rows build on each other, so their order counts. The first is accepted in spite of status
  // 503 and becomes the kept copy. The next five (an array as data, code 0.0, code "0", no code,
  // no JSON) are turned down and give that copy back. The last replaces it, since an empty object
  // is still an object.
  const Case cases[] = {
      {503, R"({"code":0,"data":{"routing":1,"api_endpoints":[]}})", R"({"api_endpoints":[],"routing":1})"},
      {200, R"({"code":0,"data":[1]})", R"({"api_endpoints":[],"routing":1})"},
      {200, R"({"code":0.0,"data":{"a":1}})", R"({"api_endpoints":[],"routing":1})"},
      {200, R"({"code":"0","data":{"a":1}})", R"({"api_endpoints":[],"routing":1})"},
      {200, R"({"data":{"a":1}})", R"({"api_endpoints":[],"routing":1})"},
      {200, "not json", R"({"api_endpoints":[],"routing":1})"},
      {200, R"({"code":0,"data":{}})", "{}"},
  };
  for (const Case& c : cases) {
    Service().Override("GET /api/client-config", [&c](const Recorded&) { return ServiceReply{c.status, c.body}; });
    const auto reply = commands_->Call("get_client_config");
    EXPECT_EQ(reply.first, true);
    // Compared as text, so key order counts too: the first row arrives with `routing` ahead of
    // `api_endpoints` and comes back in name order.
    EXPECT_EQ(reply.second.dump(), c.want) << c.body;
  }
  EXPECT_EQ(ReadFile(dir_ + "/appdata/Corvane/client-config.json"), "{}");
  // The configuration is fetched without a token, so it needs no registration.
  for (const Recorded& r : Service().Requests()) EXPECT_TRUE(r.Bearer().empty());
}

// The helper forgets first, the service signs out, the account goes; a
// helper that cannot be told shows in the text after the sign-out.
TEST_F(ServiceCommandsTest, SignOutTellsTheHelperThenTheServiceThenDeletes) {
  SetUiLanguage("en");
  StartHelper(Json::object());
  EXPECT_EQ(commands_->Call("sign_out"), std::make_pair(true, Json(nullptr)));
  ASSERT_EQ(helper_->Requests().size(), 1u);
  EXPECT_EQ(helper_->Requests()[0]["method"], "/tamrik.TamrikControl/ForgetSubscription");
  EXPECT_EQ(Service().Requests("POST", "/api/signout").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(AccountFile()));

  // The running fake picks up the new table at its next request, so it needs no restart.
  helper_->SetMethods({{"/tamrik.TamrikControl/ForgetSubscription",
                        {{"error", {{"code", 13}, {"message", "persist state: disk full"}}}}}});
  const auto failed = commands_->Call("sign_out");
  EXPECT_EQ(
      failed,
      std::make_pair(false, Json(LocalizeWith("native.signed_out_helper", {{"detail", "persist state: disk full"}}))));
  EXPECT_NE(Log().find("sign out: could not tell the helper to forget the subscription: persist state: disk full"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(AccountFile()));
  // Two sign-outs, two registrations: the test starts without an account and the first sign-out
  // deleted the one it made, so each call had to register before it could sign out.
  EXPECT_EQ(Service().Requests("POST", "/api/register").size(), 2u);

  // The service refusing the sign-out wins over the helper's text; the
  // account is deleted anyway.
  Service().Override("POST /api/signout", [](const Recorded&) { return ServiceReply{500, "{}"}; });
  // The helper's table still holds the error, so both steps fail in this call and only the
  // service's text comes back.
  EXPECT_EQ(commands_->Call("sign_out"),
            std::make_pair(false, Json("/api/signout: server said 500 Internal Server Error")));
  EXPECT_FALSE(std::filesystem::exists(AccountFile()));
}

}  // namespace
}  // namespace tamrik::testing
