/*
 * Runs the account code against a local test service and checks what it sends, stores and reports.
 * Each networked test points an ApiState at a fresh listener, replaces the replies of single
 * routes with Override and then reads back the recorded requests. The account file is the state
 * that ties the calls together: registration, activation and SaveAccount write it, and
 * LoadAccountToken reads it. Tests that need certain file contents therefore write them before the
 * call. Failures are compared by their text, because that text is what callers pass on.
 */
#include "desktop/src/account/account.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "desktop/src/account/api_request.h"
#include "desktop/src/account/invite.h"
#include "desktop/src/lib/native_texts.h"
#include "tests/desktop/api/service_fixture.h"

namespace tamrik::testing {
namespace {

using AccountTest = ServiceTest;

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// comparison.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The directory may not exist yet when a test writes the file before anything has been saved. The
// temporary stream closes at the end of its statement, so the text is on disk before the next
// read.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Ten requests at once with no account: one registration, one token for
// all; the file is compact, private, sealed and left without a temporary.
TEST_F(AccountTest, ConcurrentRequestsRegisterOnce) {
  ApiState& state = State({Service().Listen()});
  std::vector<std::future<quorlane::Result<Json>>> calls;
  for (int i = 0; i < 10; ++i) {
    // launch::async forces a thread for each call; the default policy could defer them all to
    // get() and run them one after another, which would not test the race for the first
    // registration.
    calls.push_back(std::async(std::launch::async, [&state] { return ApiGet(state, "/api/plans"); }));
  }
  for (auto& call : calls) {
    auto reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
  }
  NoteTokens();
  const auto registrations = Service().Requests("POST", "/api/register");
  ASSERT_EQ(registrations.size(), 1u);
  const std::string token = Service().IssuedTokens().at(0);
  // All ten requests have to carry the one issued token, so the callers that lost the race waited
  // for it instead of going out without a token or with their own.
  for (const Recorded& r : Service().Requests("GET", "/api/plans")) EXPECT_EQ(r.Bearer(), token);

  const Json body = Json::parse(registrations[0].body);
  EXPECT_EQ(registrations[0].body, body.dump());  // compact
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The whole key list is compared, so an added field fails the test as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_name", "machine_id", "platform"}));
  EXPECT_EQ(body["device_name"], "Windows PC");
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["machine_id"].get<std::string>().rfind("windows:", 0), 0u);

  const std::string stored = ReadTextFile(AccountFile());
  // The file has to open with the sealed member, and the search below makes sure that the clear
  // token appears nowhere in it.
  EXPECT_EQ(stored.rfind(R"({"token_dpapi":")", 0), 0u) << stored;
  EXPECT_EQ(stored.back(), '}');
  EXPECT_EQ(stored.find(token), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(AccountFile().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(AccountFile() + ".tmp"));
  auto loaded = LoadAccountToken();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->value_or(""), token);
}

// A token the service forgot is replaced once; a second 401 ends the call.
TEST_F(AccountTest, UnauthorisedGetRegistersAgainOnce) {
  ApiState& state = State({Service().Listen()});
  ASSERT_TRUE(EnsureRegistered(state).ok());
  Service().ForgetTokens();
  // The stored token is now unknown to the service, so this one call covers a 401, a new
  // registration and a retry that succeeds.
  auto reply = ApiGet(state, "/api/gateways");
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_NE(Log().find("account: the server does not recognise this device's token; registering again"),
            std::string::npos);
  NoteTokens();
  ASSERT_EQ(Service().IssuedTokens().size(), 2u);
  EXPECT_EQ(LoadAccountToken()->value_or(""), Service().IssuedTokens()[1]);

  // From here the route refuses every token. The call registers once more, which makes the third
  // token, and the 401 to its retry becomes the result. Without that limit the client would keep
  // registering.
  Service().Override("GET /api/gateways", [](const Recorded&) { return ServiceReply{401, "{}"}; });
  auto refused = ApiGet(state, "/api/gateways");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "/api/gateways: server said 401 Unauthorized");
  NoteTokens();
  EXPECT_EQ(Service().IssuedTokens().size(), 3u);

  // A POST answered 401 does not register again.
  Service().Override("POST /api/signout", [](const Recorded&) { return ServiceReply{401, "{}"}; });
  auto post = ApiPost(state, "/api/signout");
  ASSERT_FALSE(post.ok());
  EXPECT_EQ(post.error().Text(), "/api/signout: server said 401 Unauthorized");
  EXPECT_EQ(Service().IssuedTokens().size(), 3u);
}

// A token stored while the rejected request was in flight is kept and
// used for the retry; no registration replaces it.
TEST_F(AccountTest, UnauthorisedGetKeepsATokenStoredMeanwhile) {
  ApiState& state = State({Service().Listen()});
  ASSERT_TRUE(EnsureRegistered(state).ok());
  // The handler runs while the client waits for its reply, so saving here puts a new token in the
  // file before the 401 arrives. The condition keeps the retry, which already carries that token,
  // from saving it again.
  Service().Override("GET /api/invite", [](const Recorded& r) {
    if (r.Bearer() != "activated-meanwhile") {
      EXPECT_FALSE(SaveAccount("activated-meanwhile"));
    }
    return ServiceReply{401, "{}"};
  });
  auto reply = ApiGet(state, "/api/invite");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Text(), "/api/invite: server said 401 Unauthorized");
  const auto sent = Service().Requests("GET", "/api/invite");
  // Two requests and no more: the original and one retry. The single registration counted below is
  // the one made by EnsureRegistered at the start.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Bearer(), "activated-meanwhile");
  EXPECT_EQ(Service().Requests("POST", "/api/register").size(), 1u);
  EXPECT_EQ(LoadAccountToken()->value_or(""), "activated-meanwhile");
}

// What the authorised requests make of each reply.
TEST_F(AccountTest, RepliesBecomeValuesOrTexts) {
  struct Case {
    const char* what;
    bool json;  // api_post_json, else api_get
    int status;
    const char* body;
    const char* want;  // reply dumped, or the failure text after "!"
  };
  // A GET is judged by its status alone: any 2xx passes, a nonzero code included, but the body has
  // to be JSON, so an empty 204 fails. A JSON POST needs the integer code 0, which 0.0 is not. On
  // failure it reports msg if that is a string, even an empty one, and otherwise the status. A
  // number too large for a double makes the whole reply unreadable.
  const Case cases[] = {
      {"get keeps a refusal code", false, 200, R"({"code":3,"msg":"m"})", R"({"code":3,"msg":"m"})"},
      {"get on 500", false, 500, "{}", "!/api/r: server said 500 Internal Server Error"},
      {"get on 204", false, 204, "", "!/api/r: unreadable reply: invalid JSON at byte 1"},
      {"get on 299", false, 299, "[]", "[]"},
      {"get huge number", false, 200, R"({"n":7e6666})",
       "!/api/r: unreadable reply: invalid JSON: number out of range"},
      {"post null data", true, 200, R"({"code":0,"data":null})", R"({"code":0,"data":null})"},
      {"post without code", true, 200, R"({"msg":"no"})", "!no"},
      {"post without code or msg", true, 200, R"({"x":1})", "!/api/r: server said 200 OK"},
      {"post code 0.0", true, 200, R"({"code":0.0})", "!/api/r: server said 200 OK"},
      {"post empty msg", true, 400, R"({"code":0,"msg":""})", "!"},
      {"post html", true, 502, "<html>", "!/api/r: unreadable reply (502 Bad Gateway): invalid JSON at byte 1"},
      {"post 500 no string msg", true, 500, R"({"code":1,"msg":5})", "!/api/r: server said 500 Internal Server Error"},
  };
  ApiState& state = State({Service().Listen()});
  for (const Case& c : cases) {
    const std::string route = c.json ? "POST /api/r" : "GET /api/r";
    // The handler refers to the current case, which is sound because the array outlives the loop
    // and each round installs a new handler before its request.
    Service().Override(route, [&c](const Recorded&) { return ServiceReply{c.status, c.body}; });
    auto reply = c.json ? ApiPostJson(state, "/api/r", Json::object()) : ApiGet(state, "/api/r");
    // No JSON text begins with "!", so a failure cannot be mistaken for a value, and a failure
    // with empty text still shows as "!".
    const std::string got = reply.ok() ? reply->dump() : "!" + reply.error().Text();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(AccountTest, StoredAccountForms) {
  struct Case {
    const char* content;
    const char* want;  // token, "" for none, or a failure beginning after "!"
  };
  // Two kinds of failure are told apart by their prefix. "parse" covers an empty file, a bare
  // string, a repeated or null token and an out-of-range number even in an unknown member.
  // "unseal" covers a sealed value that is not hex, through odd length or wrong digits, and
  // well-formed hex that does not open.
  const Case cases[] = {
      {R"({"token":"clear"})", "clear"},
      {R"(["clear"])", "clear"},
      {"{}", ""},
      {R"({"token":"","token_dpapi":""})", ""},
      {"", "!parse "},
      {R"("text")", "!parse "},
      {R"({"token":"a","token":"b"})", "!parse "},
      {R"({"token":null})", "!parse "},
      {R"({"x":1e999})", "!parse "},
      {R"({"token_dpapi":"abc"})", "!unseal "},
      {R"({"token_dpapi":"zz"})", "!unseal "},
      {R"({"token_dpapi":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})", "!unseal "},
  };
  for (const Case& c : cases) {
    WriteFile(AccountFile(), c.content);
    auto loaded = LoadAccountToken();
    const std::string got = loaded.ok() ? loaded->value_or("") : "!" + loaded.error().Text();
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.content << " gave " << got;
  }
  WriteFile(AccountFile(), R"({"token_dpapi":"abc"})");
  EXPECT_NE(LoadAccountToken().error().Text().find("sealed token is not hex"), std::string::npos);

  // Upper-case digits read back; the sealed member wins over a clear one.
  ASSERT_FALSE(SaveAccount("sealed-one"));
  Json stored = Json::parse(ReadTextFile(AccountFile()));
  // Only the hex digits change case, so the sealed bytes stay the same. The clear token is put
  // beside them to show which member is used.
  std::string upper = stored["token_dpapi"];
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WriteFile(AccountFile(), Json{{"token", "clear"}, {"token_dpapi", upper}}.dump());
  EXPECT_EQ(LoadAccountToken()->value_or(""), "sealed-one");
}

// An unreadable account is a storage failure: logged, nothing registered.
TEST_F(AccountTest, BrokenAccountFileIsNotReplacedByARegistration) {
  ApiState& state = State({Service().Listen()});
  // This is valid JSON but not an account, so the file exists and cannot be used. That must not be
  // treated like having no account, or a new registration would overwrite it.
  WriteFile(AccountFile(), R"("text")");
  auto token = EnsureRegistered(state);
  ASSERT_FALSE(token.ok());
  // The caller gets only the general localised text; the path and the parse error go to the log.
  EXPECT_EQ(token.error().Text(), Localize("native.storage_error"));
  EXPECT_NE(Log().find("account: parse " + AccountFile() + ": "), std::string::npos);
  EXPECT_TRUE(Service().Requests().empty());
}

TEST_F(AccountTest, RegistrationReplies) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // the stored token, or the failure after "!"
  };
  // The body decides and not the status: a 500 with code 0 and a token registers the device. Field
  // types are strict, so the text "0" is no code, and a repeated field is an error even when both
  // values agree.
  const Case cases[] = {
      {500, R"({"code":0,"data":{"token":"t500"}})", "t500"},
      {200, R"({"code":0,"data":null})", "!register: reply had no data"},
      {200, R"({"code":9,"msg":"full"})", "!register: full"},
      {200, R"({"code":0,"data":{}})",
       "!register: unreadable reply (200 OK): missing field `token` in struct RegisterData"},
      {200, R"({"code":"0","data":{"token":"x"}})",
       "!register: unreadable reply (200 OK): invalid value for field `code`: expected i32"},
      {200, R"({"code":0,"code":0,"data":{"token":"x"}})",
       "!register: unreadable reply (200 OK): duplicate field `code`"},
  };
  ApiState& state = State({Service().Listen()});
  for (const Case& c : cases) {
    // Every case has to start without an account, or the token stored by the first one could be
    // returned without a new registration. It also gives the file check below its meaning: a
    // failed registration leaves no file behind.
    DeleteAccount();
    Service().Override("POST /api/register", [&c](const Recorded&) { return ServiceReply{c.status, c.body}; });
    auto token = EnsureRegistered(state);
    const std::string got = token.ok() ? *token : "!" + token.error().Text();
    EXPECT_EQ(got, c.want) << c.body;
    if (!token.ok()) {
      EXPECT_FALSE(std::filesystem::exists(AccountFile())) << c.body;
    }
  }
}

TEST_F(AccountTest, ActivationReplacesTheToken) {
  ApiState& state = State({Service().Listen()});
  ASSERT_TRUE(EnsureRegistered(state).ok());
  // Activate returns an error object, so false means success. The spaces around the code are
  // deliberate: the body checked below shows that it is sent untrimmed.
  ASSERT_FALSE(Activate(state, " Code-1 "));
  NoteTokens();
  EXPECT_EQ(LoadAccountToken()->value_or(""), Service().IssuedTokens().back());
  const auto sent = Service().Requests("POST", "/api/activate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.rfind(R"({"code":" Code-1 ","device_name":)", 0), 0u) << sent[0].body;
  // A token is stored at this point, yet the activation request does not carry it.
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);

  Service().Override("POST /api/activate", [](const Recorded&) { return ServiceReply{200, R"({"code":7,"msg":""})"}; });
  quorlane::Error refused = Activate(state, "x");
  // The error counts as set although its text is empty, so callers have to test the error itself
  // and not its text.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "");
}

TEST_F(AccountTest, RedeemInviteJudgesByCodeOnly) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  // Code 0 succeeds even with status 400, and a reply without a code fails even with 200. The
  // failure text is msg when there is one and a localised sentence otherwise; the status appears
  // only when the body is not JSON.
  const Case cases[] = {
      {400, R"({"code":0})", R"({"code":0})"},
      {200, R"({"code":4,"msg":"used"})", "!used"},
      {200, R"({"code":4})", "!Can't apply the invite code right now"},
      {200, R"({"msg":"no code"})", "!no code"},
      {500, "<html>", "!invite: unreadable reply (500 Internal Server Error): invalid JSON at byte 1"},
  };
  // The third case compares a localised sentence, so the language has to be fixed before the
  // calls.
  SetUiLanguage("en");
  ApiState& state = State({Service().Listen()});
  for (const Case& c : cases) {
    Service().Override("POST /api/invite/redeem", [&c](const Recorded&) { return ServiceReply{c.status, c.body}; });
    auto reply = RedeemInvite(state, "INV");
    const std::string got = reply.ok() ? reply->dump() : "!" + reply.error().Text();
    EXPECT_EQ(got, c.want) << c.body;
  }
  EXPECT_EQ(Service().Requests("POST", "/api/invite/redeem").at(0).body, R"({"code":"INV"})");
}

}  // namespace
}  // namespace tamrik::testing
