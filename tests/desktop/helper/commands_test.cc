// The command table: names, the commands answered in the dispatch, and the
// argument checks that run before any body.
#include <filesystem>
#include <fstream>

#include "desktop/src/account/account.h"
#include "tests/desktop/helper/fake_helper_process.h"

namespace tamrik::testing {
namespace {

class CommandTableTest : public ::testing::Test {
 protected:
  // No helper anywhere: a body that reached it would fail with a state text.
  TempDir dir_;
  ScopedEnv override_{"TAMRIK_HELPER_SOCKET", (dir_.path() + "/none.sock").c_str()};
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // Declared before the table, so it captures standard error from before the table is built until
  // after it is gone.
  StderrCapture quiet_;
  Commands commands_;
};

TEST_F(CommandTableTest, EveryCommandNameIsKnownAndOnlyExactly) {
  const char* names[] = {"set_language",
                         "system_locales",
                         "platform",
                         "install_location",
                         "quit_app",
                         "tray_set_state",
                         "is_registered",
                         "check_for_updates",
                         "check_updates_quietly",
                         "vpn_connect",
                         "vpn_disconnect",
                         "vpn_get_status",
                         "vpn_get_traffic",
                         "vpn_set_gateways",
                         "vpn_select_gateway",
                         "vpn_measure_latency",
                         "vpn_set_mode",
                         "vpn_set_system_proxy",
                         "vpn_set_auto_connect",
                         "vpn_set_proxy_mode",
                         "uninstall_app",
                         "fetch_gateways",
                         "get_subscription",
                         "start_checkout",
                         "get_client_config",
                         "open_support",
                         "get_plans",
                         "get_notice",
                         "report_gateway",
                         "get_regions",
                         "choose_region",
                         "activate",
                         "get_invite",
                         "redeem_invite",
                         "sign_out"};
  for (const char* name : names) {
    const auto reply = commands_.Call(name);
    // Success is not asked for: a call without arguments may well fail, and any answer but the
    // not-found text proves the name is known. Calling quit_app here is harmless, as the exit is
    // only recorded.
    EXPECT_NE(reply.second, Json(CommandNotFound(name))) << name;
  }
  // Other case, a trailing space, an extra letter and a bare prefix: names are compared whole,
  // without trimming or folding.
  for (const char* name : {"Platform", "platform ", "vpn_get_statusx", "VPN_CONNECT", "vpn"}) {
    EXPECT_EQ(commands_.Call(name), std::make_pair(false, Json("Command " + std::string(name) + " not found")));
  }
}

TEST_F(CommandTableTest, DispatchCommandsAnswerAtOnce) {
  EXPECT_EQ(commands_.Call("platform"), std::make_pair(true, Json("windows")));
  // Compared as text, so key order counts. `inApplications` comes first although name order would
  // put `helperInstalled` ahead, so keys stay in the order they were added.
  EXPECT_EQ(commands_.Call("install_location").second.dump(), R"({"inApplications":true,"helperInstalled":false})");
  EXPECT_EQ(commands_.Call("quit_app"), std::make_pair(true, Json(nullptr)));
  const auto exits = commands_.app().Exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].first, 0);
  EXPECT_TRUE(commands_.Call("system_locales").second.is_array());
}

TEST_F(CommandTableTest, UpdateChecksWithoutFlowsSaySo) {
  EXPECT_EQ(commands_.Call("check_for_updates"), std::make_pair(false, Json("not available in this build")));
}

// Only a stored account without a token is unregistered; a file that
// cannot be read, parsed or unsealed still answers true.
TEST_F(CommandTableTest, IsRegisteredByTheStoredAccount) {
  // Keeps the key that SaveAccount uses below inside the test's directory, away from the user's
  // own.
  ScopedEnv key{"CORVANE_USER_KEY_FILE", (dir_.path() + "/user.key").c_str()};
  const std::string folder = dir_.path() + "/Corvane";
  const std::string file = folder + "/account.json";
  // A null content means no file at all, which differs from an empty object in a file. Empty
  // strings count as no token, while a sealed token that cannot be opened still counts as one.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},  // no file
      {"{}", false},
      {R"({"token":"","token_dpapi":""})", false},
      {R"({"token":"clear"})", true},
      {"not json", true},
      {R"({"token_dpapi":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})", true},
  };
  for (const auto& [content, registered] : cases) {
    // Starts each row from nothing, so the file of the row before cannot answer for this one.
    std::filesystem::remove_all(folder);
    if (content) {
      std::filesystem::create_directories(folder);
      // The temporary stream closes at the end of the statement, so the content is on disk before
      // the command reads it.
      std::ofstream(file) << content;
    }
    EXPECT_EQ(commands_.Call("is_registered"), std::make_pair(true, Json(registered))) << (content ? content : "none");
  }
  // SaveAccount returns an error that tests false when all went well. It replaces the account left
  // by the last row, which could not be unsealed.
  ASSERT_FALSE(SaveAccount("sealed-token"));
  EXPECT_EQ(commands_.Call("is_registered"), std::make_pair(true, Json(true)));
}

// Arguments are checked before anything is sent; with no service address
// the request then fails at the registration.
TEST_F(CommandTableTest, ServiceCommandsCheckArgumentsFirst) {
  // The reason is valid, so the id alone is to blame: 3.5 is neither rounded nor cut to 3.
  EXPECT_EQ(commands_.Call("report_gateway", {{"gatewayId", 3.5}, {"reason", "unreachable"}}).second,
            "invalid args `gatewayId` for command `report_gateway`: invalid type: floating point `3.5`, expected i64");
  // A string of digits is not turned into a number either.
  EXPECT_EQ(commands_.Call("choose_region", {{"regionId", "3"}}).second,
            "invalid args `regionId` for command `choose_region`: invalid type: string \"3\", expected i64");
  EXPECT_EQ(commands_.Call("start_checkout", {{"plan", 5}}).first, false);
  const std::string unregistered = "register: no API address to try";
  // The same command with a whole number passes the check and gets as far as registering, which
  // proves that the failure above came earlier.
  EXPECT_EQ(commands_.Call("report_gateway", {{"gatewayId", 3}, {"reason", "unreachable"}}).second, unregistered);
  // A null plan counts as no plan, unlike the number 5 above.
  EXPECT_EQ(commands_.Call("start_checkout", {{"plan", nullptr}}).second, unregistered);
  EXPECT_EQ(commands_.Call("fetch_gateways").second, unregistered);
  // The text begins with `activate`, not `register`: this command sends its own request without
  // registering first.
  EXPECT_EQ(commands_.Call("activate", {{"code", "A"}}).second, "activate: no API address to try");
  // Without windows, the support command asks for a ticket first.
  EXPECT_EQ(commands_.Call("open_support").second, unregistered);
  // Never a failure: no kept copy and no service give null.
  EXPECT_EQ(commands_.Call("get_client_config"), std::make_pair(true, Json(nullptr)));
}

}  // namespace
}  // namespace tamrik::testing
