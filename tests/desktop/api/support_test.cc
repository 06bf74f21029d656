// The live-support command against the fake service, with a recording
// stand-in for the application's windows.
#include "desktop/src/lib/support.h"

#include "desktop/src/lib/native_texts.h"
#include "desktop/src/lib/support_address.h"
#include "tests/desktop/api/service_fixture.h"

namespace tamrik::testing {
namespace {

struct WindowsApp : AppHandle {
  void ShowMainWindow() override {}
  void RequestExit(int) override {}
  bool EmitAll(std::string_view, const Json&) override { return true; }
  quorlane::Result<bool> RaiseWindow(const std::string& label) override {
    raised.push_back(label);
    return open.count(label) > 0;
  }
  quorlane::Error OpenPageWindow(const PageWindowOptions& page) override {
    // A refused window is recorded nowhere, so a later RaiseWindow still answers false for its
    // label.
    if (!refusal.empty()) return quorlane::Error::New(refusal);
    opened.push_back(page);
    open.insert(page.label);
    return {};
  }
  std::set<std::string> open;
  std::vector<std::string> raised;
  std::vector<PageWindowOptions> opened;
  std::string refusal;
};

class SupportTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    address_ = Service().Listen();
    SetUiLanguage("zh-Hant");
  }
  void TearDown() override {
    // The language outlives the fixture, so it is set to English for the tests that run next.
    SetUiLanguage("en");
    ServiceTest::TearDown();
  }
  void Ticket(int status, std::string body) {
    // Status and body are captured by value because the handler runs after Ticket has returned.
    Service().Override("POST /api/chat/ticket", [status, body](const Recorded&) { return ServiceReply{status, body}; });
  }
  std::string address_;
  WindowsApp app_;
};

TEST_F(SupportTest, OpensTheSupportPageOnceThenBringsItForward) {
  Ticket(200, R"({"code":0,"data":{"ticket":"T-42"}})");
  ApiState& state = State({address_});
  auto first = OpenSupport(state, app_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, Json(nullptr));
  ASSERT_EQ(app_.opened.size(), 1u);
  const PageWindowOptions& w = app_.opened[0];
  EXPECT_EQ(w.label, "support");
  EXPECT_EQ(w.url, address_ + "/support?ticket=T-42&lang=zh-Hant");
  EXPECT_EQ(w.title, Localize("native.support_title"));
  EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height), std::make_tuple(420, 640, 360, 480));
  const auto tickets = Service().Requests("POST", "/api/chat/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_FALSE(tickets[0].Bearer().empty());
  EXPECT_EQ(tickets[0].body, "");

  // Open already: forward, no ticket asked for.
  auto again = OpenSupport(state, app_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(Service().Requests("POST", "/api/chat/ticket").size(), 1u);
}

TEST_F(SupportTest, FailuresKeepTheirOwnTexts) {
  struct Case {
    int status;
    const char* body;
    std::string want;
  };
  // Looked up after SetUp chose the language, so it is the same translation OpenSupport gives.
  const std::string failed = Localize("native.support_failed");
  // In the first four rows the status is fine but no string ticket can be found: a number, a
  // missing key, no data, data that is a string. In the last the ticket is good, yet status 500
  // decides and gives its own text.
  const Case cases[] = {
      {200, R"({"code":0,"data":{"ticket":7}})", failed},
      {200, R"({"code":0,"data":{}})", failed},
      {200, R"({"code":0})", failed},
      {200, R"({"code":0,"data":"T"})", failed},
      {500, R"({"code":0,"data":{"ticket":"T"}})", "/api/chat/ticket: server said 500 Internal Server Error"},
  };
  ApiState& state = State({address_});
  for (const Case& c : cases) {
    Ticket(c.status, c.body);
    auto reply = OpenSupport(state, app_);
    ASSERT_FALSE(reply.ok()) << c.body;
    EXPECT_EQ(reply.error().Text(), c.want) << c.body;
  }
  EXPECT_TRUE(app_.opened.empty());

  // An empty ticket is still a string and passes, so this call gets as far as the window and
  // returns the window's own error unchanged.
  Ticket(200, R"({"code":0,"data":{"ticket":""}})");
  app_.refusal = "a window labelled support already exists";
  auto refused = OpenSupport(state, app_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), app_.refusal);
}

// Whatever the ticket holds, it stays one query value of the service's page.
TEST_F(SupportTest, TheTicketCannotReshapeTheAddress) {
  // The characters that would end the value are escaped: & becomes %26, = becomes %3D, # becomes
  // %23 and the space %20. The slash and the dots stay as they are, having no special meaning
  // inside a query.
  EXPECT_EQ(SupportAddress("https://api.example", "a&lang=en#x y/..", "fa"),
            "https://api.example/support?ticket=a%26lang%3Den%23x%20y%2F..&lang=fa");
  EXPECT_EQ(SupportAddress("https://api.example", "", "en"), "https://api.example/support?ticket=&lang=en");
}

}  // namespace
}  // namespace tamrik::testing
