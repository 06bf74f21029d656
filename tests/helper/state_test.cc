/*
 * Checks SaveState and LoadState against a real state.json in a temporary directory. One group of
 * tests saves a State and inspects the raw text before loading it back; another writes a handmade
 * file, loads it and compares the resulting State and the captured log. The machine key and the
 * log are files in the same directory, so a test can swap the key or empty the log between steps.
 * A refused file must leave the caller's State as it was, which is why many loads start from a
 * filled State rather than a default one.
 */
#include "helper/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "helper/log.h"
#include "platform/data_protection.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened gives an empty string, the same as an empty file. A check that some
// text is absent would therefore also pass on a missing file, so the tests pair such checks with a
// parse, a positive match or a reload.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A work directory with its own machine key, and the helper's log captured.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests within one process share the path,
    // so it is cleared before each test as well as after it.
    dir_ = fs::temp_directory_path() / ("state-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    key_ = (dir_ / "machine.key").string();
    // This has to be set before the first sealing. The key file does not exist at this point, and
    // the tests rely on Protect succeeding without it.
    setenv("CORVANE_MACHINE_KEY_FILE", key_.c_str(), 1);
    log_ = (dir_ / "log").string();
    // O_APPEND matters to the tests that cut the log to zero while this descriptor stays open: the
    // next message then lands at offset 0. Without it the write would continue at the old offset
    // and leave a run of zero bytes in front.
    SetLogFd(open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  }
  void TearDown() override {
    SetLogFd(-1);
    unsetenv("CORVANE_MACHINE_KEY_FILE");
    fs::remove_all(dir_);
  }
  std::string Work() const { return (dir_ / "work").string(); }
  std::string Log() const { return Slurp(log_); }
  // Opening the stream truncates an earlier file, and the temporary stream closes at the end of
  // the statement, so the text is on disk before a following LoadState.
  void Write(const std::string& text) const { std::ofstream(dir_ / "work" / "state.json") << text; }
  // The file's form of `plain` sealed with this directory's machine key.
  static std::string SealedHex(std::string_view plain) {
    auto blob = ::platform::Protect(::platform::ProtectionScope::kMachine, plain);
    EXPECT_TRUE(blob.ok());
    std::string hex;
    // A failed sealing is recorded by the EXPECT above and then yields an empty string, since an
    // ASSERT cannot be used in a function that returns a value. The bytes are taken as unsigned
    // char so that the shift cannot give a negative index: 0xaf gives 10 and 15, hence "af".
    for (unsigned char c : blob.ok() ? *blob : std::string())
      hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    return hex;
  }

  // The first gateway has every field set, while the second leaves password, sni, line and
  // outbound_patch empty to show how empty members are stored. "Ethernet" has an empty server
  // list, which must survive a round trip as an entry of its own. Tests adjust single fields of
  // this value, so changing it affects the exact texts they expect.
  static State Sample() {
    State s;
    s.auto_connect = true;
    s.mode = "proxy";
    s.selected = "Germany";
    GatewaySpec a;
    a.tag = "de-1";
    a.address = "1.2.3.4";
    a.port = 443;
    a.password = "s3cret pass";
    a.sni = "cdn.example";
    a.line = "Germany";
    a.outbound_patch = "{\"type\":\"vless\"}";
    GatewaySpec b;
    b.tag = "de-2";
    b.address = "gw.example";
    b.port = 1;
    s.gateways = {a, b};
    RemoteConfig r;
    r.api_hosts = {"api.example"};
    r.refused_markers = {"refused"};
    r.window_seconds = 60;
    s.remote = r;
    s.proxy_left_on = true;
    s.saved_dns = {{"Wi-Fi", {"1.1.1.1"}}, {"Ethernet", {}}};
    return s;
  }

  fs::path dir_;
  std::string key_, log_;
};

TEST_F(StateTest, SaveSealsPasswordsAndLoadOpensThem) {
  State s = Sample();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(SaveState(Work(), s));
  std::string text = Slurp(dir_ / "work" / "state.json");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one compact object";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{\"auto_connect\":true,\"mode\":\"proxy\",\"selected\":\"Germany\",\"gateways\":[", 0), 0u);
  json doc = json::parse(text);
  std::string hex = doc["gateways"][0]["password_dpapi"];
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(doc["gateways"][1].contains("password_dpapi")) << "an empty password is left out";
  // The default json type sorts its object keys, so member order can be checked only through
  // ordered_json, which keeps the order of the text.
  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> order;
  for (auto& [k, v] : ordered.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"auto_connect", "mode", "selected", "gateways", "remote", "proxy_left_on",
                                             "saved_dns"}));
  order.clear();
  for (auto& [k, v] : ordered["gateways"][0].items()) order.push_back(k);
  EXPECT_EQ(order,
            (std::vector<std::string>{"tag", "address", "port", "password_dpapi", "sni", "line", "outbound_patch"}));

  struct stat st;
  ASSERT_EQ(stat((dir_ / "work" / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but state.json may remain in the work directory after a successful save, so a
  // temporary file left behind would fail here.
  for (auto& e : fs::directory_iterator(dir_ / "work")) EXPECT_EQ(e.path().filename(), "state.json");

  State loaded;
  LoadState(Work(), &loaded);
  EXPECT_EQ(loaded, s);
  EXPECT_EQ(Log(), "");
}

// Passwords inside an outbound patch are sealed in place, at any depth and
// in any letter case, and the patch reads back exactly as it was pushed.
TEST_F(StateTest, PatchPasswordsAreSealedAndReadBackUnchanged) {
  const std::string patch =
      "{\"type\": \"shadowsocks\", \"password\": \"patch-pw-1\",\n"
      " \"obfs\": {\"type\": \"salamander\", \"Password\": \"patch-pw-2\"},\n"
      " \"users\": [{\"name\": \"x\", \"password\": \"patch\\u002dpw-3\"}, {\"password\": 4711}],"
      " \"headers\": {\"X-Password-Hint\": \"none\"}, \"password_hint\": \"kept\"}";
  State s = Sample();
  s.gateways[0].outbound_patch = patch;
  s.gateways[1].outbound_patch = "{\"type\":\"trojan\"}";
  ASSERT_FALSE(SaveState(Work(), s));
  std::string text = Slurp(dir_ / "work" / "state.json");
  // The number is looked for as a value: four digits alone can turn up in
  // the sealed hexadecimal by chance.
  for (const char* clear : {"patch-pw", "patch\\\\u002dpw", ": 4711", ":4711"})
    EXPECT_EQ(text.find(clear), std::string::npos) << clear << " in " << text;
  json doc = json::parse(text);
  // The patch is stored as a JSON string that itself contains JSON, so it takes a second parse to
  // reach its members.
  json stored = json::parse(doc["gateways"][0]["outbound_patch"].get<std::string>());
  EXPECT_FALSE(stored.contains("password"));
  EXPECT_TRUE(stored["password_dpapi"].is_string());
  // The suffix is appended to the name as spelled, so "Password" becomes "Password_dpapi" and the
  // original letter case can be restored on load.
  EXPECT_TRUE(stored["obfs"]["Password_dpapi"].is_string());
  EXPECT_TRUE(stored["users"][0]["password_dpapi"].is_string());
  EXPECT_TRUE(stored["users"][1]["password_dpapi"].is_string());
  // Only a member whose whole name is "password" in some letter case is sealed; names that merely
  // contain the word keep their values.
  EXPECT_EQ(stored["headers"]["X-Password-Hint"], "none");
  EXPECT_EQ(stored["password_hint"], "kept");
  EXPECT_EQ(doc["gateways"][1]["outbound_patch"], "{\"type\":\"trojan\"}");

  State loaded;
  LoadState(Work(), &loaded);
  EXPECT_EQ(loaded, s);
  EXPECT_EQ(Log(), "");

  // A sealed member under another machine's key makes the file unreadable,
  // like a sealed gateway password.
  s.gateways[0].password.clear();
  // With the gateway password cleared, the refusal checked below can come only from the patch.
  ASSERT_FALSE(SaveState(Work(), s)) << "only the patch holds a sealed value";
  fs::remove(key_);
  // With the key file gone, sealing anything puts a new key in place, and the saved file is still
  // sealed under the old one.
  ASSERT_TRUE(::platform::Protect(::platform::ProtectionScope::kMachine, "new key").ok());
  State foreign = Sample();
  LoadState(Work(), &foreign);
  EXPECT_EQ(foreign, Sample());
  EXPECT_NE(Log().find("parse state (ignoring): gateway 0 outbound_patch: password_dpapi: data protection:"),
            std::string::npos)
      << Log();
}

TEST_F(StateTest, PatchesOfOtherFormsAreHandled) {
  struct Case {
    std::string what, patch, save_error;
  } cases[] = {
      {"not JSON: kept as it is", "{\"password\": ", ""},
      {"white space only", " \n", ""},
      {"a name that would read back ambiguously", "{\"tls\":{\"PASSWORD_DPAPI\":\"x\"}}",
       "seal outbound patch of gateway \"de-1\": outbound patch holds a member named \"PASSWORD_DPAPI\""},
  };
  // An empty save_error marks a patch that must save and load unchanged; otherwise the save itself
  // must fail with exactly that text. The refused name would be taken for a sealed value on load,
  // whatever its letter case or depth.
  for (const auto& c : cases) {
    State s = Sample();
    s.gateways[0].outbound_patch = c.patch;
    quorlane::Error err = SaveState(Work(), s);
    if (!c.save_error.empty()) {
      EXPECT_EQ(err.Text(), c.save_error) << c.what;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    State loaded;
    LoadState(Work(), &loaded);
    EXPECT_EQ(loaded, s) << c.what;
  }

  // A patch of an earlier version, with its password in the clear, reads
  // as it is and is sealed by the next save.
  Write(R"({"gateways":[{"tag":"a","outbound_patch":"{\"password\":\"old-patch-pw\"}"}]})");
  State s;
  LoadState(Work(), &s);
  ASSERT_EQ(s.gateways.size(), 1u);
  // Loading leaves the clear patch as it is in memory; the sealing takes place in SaveState.
  EXPECT_EQ(s.gateways[0].outbound_patch, "{\"password\":\"old-patch-pw\"}");
  ASSERT_FALSE(SaveState(Work(), s));
  EXPECT_EQ(Slurp(dir_ / "work" / "state.json").find("old-patch-pw"), std::string::npos);
  State again;
  LoadState(Work(), &again);
  EXPECT_EQ(again, s);
}

// A file as an earlier version wrote it, every key and value form in it,
// reads and is written back byte for byte; only the sealed values differ,
// each sealing drawing a fresh nonce.
TEST_F(StateTest, AnEarlierFileIsWrittenBackUnchanged) {
  // The markers @1 and @2 stand where sealed hexadecimal goes. The values include limits and
  // awkward text: 4294967295 is the largest uint32, and one adapter name holds quotes and a
  // control character that must be escaped the same way again.
  const std::string golden =
      R"({"auto_connect":true,"mode":"tun","selected":"Zürich","gateways":[{"tag":"ch-1","address":"gw.example",)"
      R"("port":443,"password_dpapi":"@1","sni":"cdn.example","line":"Zürich","outbound_patch":)"
      R"("{\"type\": \"shadowsocks\", \"password_dpapi\":\"@2\",\n \"method\": \"aes-128-gcm\"}"},)"
      R"({"tag":"ch-2","address":"10.0.0.2","port":65535}],"remote":{"api_hosts":["api.example"],)"
      R"("direct_domain_suffix":["lan"],"direct_ip_cidr":["10.0.0.0/8"],"proxy_domain_suffix":["example.org"],)"
      R"("proxy_ip_cidr":["1.2.3.0/24"],"refused_markers":["refused"],"unreachable_markers":["timed out"],)"
      R"("unreachable_after":3,"window_seconds":4294967295},"proxy_left_on":true,)"
      R"("saved_dns":{"Ethernet":[],"Wi-Fi \"home\"\u0001":["1.1.1.1","9.9.9.9"]}})";
  std::string text = golden;
  text.replace(text.find("@1"), 2, SealedHex("s3cret pass"));
  // The sealed text includes the quotes because a patch password is sealed as its raw JSON token.
  // That is how an escaped string or a bare number can come back exactly, whereas a gateway
  // password is sealed as the plain string.
  text.replace(text.find("@2"), 2, SealedHex("\"patch-pw\""));
  Write(text);
  State s;
  LoadState(Work(), &s);
  EXPECT_EQ(Log(), "");
  ASSERT_EQ(s.gateways.size(), 2u);
  EXPECT_EQ(s.gateways[0].password, "s3cret pass");
  EXPECT_EQ(s.gateways[0].outbound_patch,
            "{\"type\": \"shadowsocks\", \"password\":\"patch-pw\",\n \"method\": \"aes-128-gcm\"}");
  EXPECT_EQ(s.saved_dns.count("Wi-Fi \"home\"\x01"), 1u);
  ASSERT_FALSE(SaveState(Work(), s));
  std::string saved = Slurp(dir_ / "work" / "state.json");
  // The optional backslashes let one pattern match both the gateway's own member and the one
  // inside the escaped patch string. Each sealed value shrinks to "@", as do @1 and @2 in the
  // expected text, so all other bytes are compared exactly.
  const std::regex sealed(R"((password_dpapi\\?":\\?")[0-9a-f]+)");
  EXPECT_EQ(std::regex_replace(saved, sealed, "$1@"), std::regex_replace(golden, std::regex("@[12]"), "@"));
}

TEST_F(StateTest, ZeroValuesAreLeftOut) {
  State s;
  ASSERT_FALSE(SaveState(Work(), s));
  EXPECT_EQ(Slurp(dir_ / "work" / "state.json"), "{\"auto_connect\":false}");
  // An engaged but empty remote differs from none at all, so it is written as {} and its presence
  // survives a reload.
  s.remote = RemoteConfig{};
  ASSERT_FALSE(SaveState(Work(), s));
  EXPECT_EQ(Slurp(dir_ / "work" / "state.json"), "{\"auto_connect\":false,\"remote\":{}}");
}

// Member names match in any letter case, and unknown members are skipped at the top level, in a
// gateway and in remote.
TEST_F(StateTest, LegacyClearPasswordIsResealedOnSave) {
  Write(R"({"Auto_Connect":true,"GATEWAYS":[{"Tag":"a","address":"1.1.1.1","Port":443,"Password":"old-pw",
            "unknown":{"x":1}}],"extra":[1,2],"Remote":{"Window_Seconds":5,"later":"x"}})");
  State s;
  LoadState(Work(), &s);
  ASSERT_EQ(s.gateways.size(), 1u);
  EXPECT_TRUE(s.auto_connect);
  ASSERT_TRUE(s.remote.has_value());
  EXPECT_EQ(s.remote->window_seconds, 5u);
  EXPECT_EQ(s.gateways[0].tag, "a");
  EXPECT_EQ(s.gateways[0].port, 443u);
  EXPECT_EQ(s.gateways[0].password, "old-pw");
  ASSERT_FALSE(SaveState(Work(), s));
  std::string text = Slurp(dir_ / "work" / "state.json");
  EXPECT_EQ(text.find("old-pw"), std::string::npos);
  EXPECT_NE(text.find("password_dpapi"), std::string::npos);
  State again;
  LoadState(Work(), &again);
  EXPECT_EQ(again, s);
}

TEST_F(StateTest, SealedValueWinsOverClearOne) {
  Write(R"({"gateways":[{"tag":"a","password":"clear","password_dpapi":")" + SealedHex("sealed") + R"("}]})");
  State s;
  LoadState(Work(), &s);
  ASSERT_EQ(s.gateways.size(), 1u);
  EXPECT_EQ(s.gateways[0].password, "sealed");
}

TEST_F(StateTest, BadFilesAreLoggedAndIgnored) {
  ASSERT_FALSE(SaveState(Work(), Sample()));
  std::string good = Slurp(dir_ / "work" / "state.json");
  std::string hex = json::parse(good)["gateways"][0]["password_dpapi"];
  std::string tampered = good;
  // This picks the third digit from the end of the sealed value. Swapping it for another valid
  // digit keeps the hexadecimal well formed, so the refusal comes from opening the value and not
  // from decoding it.
  size_t at = tampered.find(hex) + hex.size() - 3;
  tampered[at] = tampered[at] == '0' ? '1' : '0';

  struct Case {
    std::string what, text, log;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2), "parse state (ignoring): unexpected end of JSON input"},
      {"tampered", tampered,
       "parse state (ignoring): gateway 0 password_dpapi: data protection: the value was sealed under another key "
       "or altered"},
      {"not hex", R"({"gateways":[{"tag":"a","password_dpapi":"zz"}]})",
       "parse state (ignoring): gateway 0 password_dpapi: invalid hex byte \"zz\""},
      {"wrong type", R"({"auto_connect":"yes"})",
       "parse state (ignoring): json: cannot unmarshal string into field auto_connect of type bool"},
      {"negative port", R"({"gateways":[{"port":-1}]})",
       "parse state (ignoring): json: cannot unmarshal number -1 into field port of type uint32"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    State s = Sample();
    // A mode that differs from the sample's makes sure the State passed in is kept, and not
    // replaced by values from the file.
    s.mode = "kept";
    State before = s;
    fs::resize_file(log_, 0);
    LoadState(Work(), &s);
    EXPECT_EQ(s, before) << c.what;
    std::string log = Log();
    // The first 20 characters of a log line are skipped unchecked, and this guard keeps substr
    // from throwing on a shorter log. The comparison after it covers the rest, so a second message
    // would also fail.
    ASSERT_GE(log.size(), 20u) << c.what;
    EXPECT_EQ(log.substr(20), c.log + "\n") << c.what;
  }

  // Every value of the wrong type refuses the file, at any depth.
  for (const char* text : {
           R"([{"auto_connect":true}])",
           R"({"mode":5})",
           R"({"gateways":{"tag":"a"}})",
           R"({"gateways":["a"]})",
           R"({"gateways":[{"tag":"a","port":1.5}]})",
           R"({"gateways":[{"tag":"a","password":false}]})",
           R"({"remote":[]})",
           R"({"remote":{"api_hosts":"api.example"}})",
           R"({"remote":{"refused_markers":[1]}})",
           R"({"remote":{"window_seconds":4294967296}})",
           R"({"proxy_left_on":"true"})",
           R"({"saved_dns":["1.1.1.1"]})",
           R"({"saved_dns":{"Wi-Fi":"1.1.1.1"}})",
       }) {
    Write(text);
    State s = Sample();
    fs::resize_file(log_, 0);
    LoadState(Work(), &s);
    EXPECT_EQ(s, Sample()) << text;
    // Only the common start of the message is compared. The window_seconds case is 4294967296, one
    // more than a uint32 can hold.
    EXPECT_NE(Log().find("parse state (ignoring): json: cannot unmarshal "), std::string::npos) << text << Log();
  }

  // A file sealed under another machine's key.
  Write(good);
  fs::remove(key_);
  ASSERT_TRUE(::platform::Protect(::platform::ProtectionScope::kMachine, "new key").ok());
  State s;
  fs::resize_file(log_, 0);
  LoadState(Work(), &s);
  EXPECT_TRUE(s.gateways.empty());
  EXPECT_NE(Log().find("parse state (ignoring): gateway 0 password_dpapi: data protection:"), std::string::npos);
}

TEST_F(StateTest, MissingFileIsSilentAndNullEntriesReadAsEmpty) {
  State s = Sample();
  LoadState(Work(), &s);
  EXPECT_EQ(s, Sample());
  EXPECT_EQ(Log(), "");

  Write(R"({"gateways":[null,{"tag":"b"}],"remote":null,"saved_dns":{"x":null}})");
  // The State still holds the sample here, so the load must also replace old values: the null
  // remote clears the one that was set, and a null gateway keeps its place as a default entry.
  LoadState(Work(), &s);
  ASSERT_EQ(s.gateways.size(), 2u);
  EXPECT_EQ(s.gateways[0], GatewaySpec{});
  EXPECT_FALSE(s.remote.has_value());
  EXPECT_TRUE(s.saved_dns.at("x").empty());

  State unchanged = s;
  fs::remove(dir_ / "work" / "state.json");
  // A directory under the file's name exists but cannot be read as a file. This gives a read error
  // distinct from a missing file, and it works even when the tests run as root, where permission
  // bits would not stop the read.
  fs::create_directories(dir_ / "work" / "state.json");
  LoadState(Work(), &s);
  EXPECT_EQ(s, unchanged);
  EXPECT_NE(Log().find("read state: read "), std::string::npos);
}

TEST_F(StateTest, SaveFailureLeavesTheOldFile) {
  ASSERT_FALSE(SaveState(Work(), Sample()));
  std::string before = Slurp(dir_ / "work" / "state.json");
  EXPECT_TRUE(SaveState((dir_ / "missing-dir").string(), State{}));
  // An unusable key makes sealing fail, so SaveState must return before it touches the existing
  // file. The changed mode would show up in the comparison below if anything had been written.
  std::ofstream(key_, std::ios::trunc) << "bad";
  State changed = Sample();
  changed.mode = "tun";
  quorlane::Error err = SaveState(Work(), changed);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("seal password of gateway \"de-1\""), std::string::npos);
  EXPECT_EQ(Slurp(dir_ / "work" / "state.json"), before);
}

}  // namespace
}  // namespace corvane
