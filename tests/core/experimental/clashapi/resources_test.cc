// The controller's resources on a started core with a selector, a URL-test
// group and real relayed connections, driven by curl and python3's
// websockets client; delay tests reach a local nginx over HTTPS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/clashapi/curl.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/experimental/socks_connect.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane::clashapi {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using Json = nlohmann::ordered_json;

using experimental_testing::SocksConnect;

// True when `fd` reaches end of stream (or an error) within 5 s.
// A relay the controller closes is cut: both its peers see a reset.
bool Ends(int fd) { return nettest::EndOf(fd) == ECONNRESET; }

// Every test talks to a freshly started core over its controller port. Relays go from a SOCKS
// client through the "in" inbound to `upstream_`, so a test holds both outer ends and can see what
// closing a connection does to each.
class ClashResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx is optional here: without it `nginx_` stays null and only the delay test skips itself.
    if (tlstest::HaveProgram("nginx")) {
      nginx_port_ = proxytest::FreePort();
      const std::string& d = web_dir_.path();
      web_dir_.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                       "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 16; }\n" +
                                       "http {\n access_log off;\n server {\n  listen 127.0.0.1:" +
                                       std::to_string(nginx_port_) + " ssl;\n  ssl_certificate " +
                                       pki_.leaf.cert_path + ";\n  ssl_certificate_key " + pki_.leaf.key_path +
                                       ";\n  location /generate_204 { return 204; }\n }\n}\n");
      nginx_ = std::make_unique<tlstest::Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
      ASSERT_TRUE(proxytest::WaitListening(nginx_port_));
    }
    socks_port_ = proxytest::FreePort();
    std::string link = "https://127.0.0.1:" + std::to_string(nginx_port_ ? nginx_port_ : 9) + "/generate_204";
    // fmt turns doubled braces into single ones; the three `{}` take the CA path, the SOCKS port
    // and the link, in this order. The tag "a/b" contains a slash on purpose, so that requests
    // have to write it as "a%2Fb".
    std::string more = fmt::format(
        R"("certificate": {{"store": "none", "certificate_path": ["{}"]}},
        "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {}}}],
        "outbounds": [
          {{"type": "selector", "tag": "select", "outbounds": ["direct", "a/b", "auto"], "default": "direct",
            "interrupt_exist_connections": true}},
          {{"type": "urltest", "tag": "auto", "outbounds": ["a/b", "direct"], "url": "{}", "interval": "10m"}},
          {{"type": "direct", "tag": "direct"}},
          {{"type": "direct", "tag": "a/b"}},
          {{"type": "block", "tag": "block"}}],
        "dns": {{"servers": [{{"type": "hosts", "tag": "hosts",
                              "predefined": {{"example.test": ["192.0.2.7", "2001:db8::7"]}}}}]}},
        "route": {{"rules": [{{"clash_mode": "Global", "outbound": "direct"}}, {{"port": [9], "outbound": "block"}}]}})",
        pki_.ca.cert_path, socks_port_, link);
    Error err = core_.Start(experimental_testing::CoreDocument(dir_.path(), R"("external_controller": "127.0.0.1:0")", more));
    ASSERT_FALSE(err) << err.Text();
    base_ = core_.Base();
    // Relay connects at once, so the inbound must be listening before a test body runs.
    ASSERT_TRUE(proxytest::WaitListening(socks_port_));
  }
  void TearDown() override { EXPECT_FALSE(core_.Close()); }

  // curl's own limit of 10 s ends before RunPeer's 15 s. Without any output the reply has status 0
  // and an empty body.
  Reply Curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + base_ + path);
    return testing::ParseCurl(testing::RunPeer(argv, 15s).out);
  }
  // A body that is not JSON gives a discarded value instead of an exception, so the caller's
  // checks can report it. The ordered type keeps keys as they were sent, which the comparisons of
  // order and dumped text depend on.
  Json Get(const std::string& path) { return Json::parse(Curl(path).body, nullptr, false); }
  std::string Https() const { return "https://127.0.0.1:" + std::to_string(nginx_port_) + "/generate_204"; }

  // A relay through the core: the client's and the upstream's sockets.
  std::pair<int, int> Relay() {
    // The client connects first, since only that makes the core open the connection Accept waits
    // for. A failed step leaves -1 in its place; the caller owns both descriptors and closes them.
    int client = SocksConnect(socks_port_, upstream_.port());
    int server = client < 0 ? -1 : upstream_.Accept();
    if (client >= 0 && server >= 0) {
      char byte;
      // One byte carried from end to end shows that the relay is in place before a test lists,
      // counts or cuts it.
      EXPECT_TRUE(nettest::WriteAll(client, "x"));
      EXPECT_EQ(::read(server, &byte, 1), 1);
    }
    return {client, server};
  }

  tlstest::Pki pki_;
  tlstest::TempDir web_dir_;
  std::unique_ptr<tlstest::Peer> nginx_;
  uint16_t nginx_port_ = 0;
  uint16_t socks_port_ = 0;
  nettest::PosixListener upstream_;
  cachefile::testing::TempDir dir_;
  experimental_testing::StartedCore core_;
  std::string base_;
};

TEST_F(ClashResourcesTest, ProxyListingsKeepTheirOrderAndForm) {
  Reply all = Curl("/proxies");
  ASSERT_EQ(all.status, 200);
  // Dashboards get this text as written: no line feed, no content type.
  EXPECT_NE(all.body.back(), '\n');
  // ParseCurl has lower-cased the headers, so this search covers every spelling of the name.
  EXPECT_EQ(all.headers.find("content-type"), std::string::npos) << all.headers;
  Json proxies = Json::parse(all.body)["proxies"];
  std::vector<std::string> keys;
  for (auto& [key, value] : proxies.items()) keys.push_back(key);
  // The order is "GLOBAL" first, then the outbounds as configured; sorted keys would put "a/b"
  // before "auto".
  EXPECT_EQ(keys, (std::vector<std::string>{"GLOBAL", "select", "auto", "direct", "a/b", "block"}));
  // The URL-test group has tested its members at start: their results
  // are shown, and checked apart from the rest of the form.
  for (const char* tag : {"select", "a/b"}) {
    ASSERT_TRUE(proxies[tag]["history"].is_array()) << tag;
    for (auto& entry : proxies[tag]["history"]) {
      EXPECT_EQ(entry.begin().key(), "time");
      EXPECT_TRUE(entry["delay"].is_number_unsigned());
    }
    // Times and delays differ from run to run, so the history is emptied before the form is
    // compared as text.
    proxies[tag]["history"] = Json::array();
  }
  // Comparing dumped text fixes the key order as well: "GLOBAL" has its keys in alphabetical
  // order, the real group below starts with "type". Its "all" names just the two groups, not the
  // plain outbounds.
  EXPECT_EQ(proxies["GLOBAL"].dump(),
            R"({"all":["select","auto"],"history":[],"name":"GLOBAL","now":"select","type":"Fallback","udp":true})");
  EXPECT_EQ(proxies["select"].dump(),
            R"({"type":"Selector","name":"select","udp":true,"history":[],"now":"direct","all":["direct","a/b","auto"]})");
  EXPECT_EQ(proxies["block"]["type"], "Reject");

  // "%2F" keeps the tag in one path segment; a bare slash would split it in two.
  Reply one = Curl("/proxies/a%2Fb");
  EXPECT_EQ(one.status, 200);
  // Searching backwards from position 0 is a prefix test. The history that follows may hold
  // results, so only the start and the closing brace are compared.
  EXPECT_EQ(one.body.rfind(R"({"type":"Direct","name":"a/b","udp":true,"history":[)", 0), 0u) << one.body;
  EXPECT_EQ(one.body.back(), '}');
  EXPECT_EQ(Curl("/proxies/block").body, R"({"type":"Reject","name":"block","udp":true,"history":[]})");

  // Here "proxies" is an array in configured order, unlike the object keyed by tag that /proxies
  // returns.
  Json groups = Get("/group")["proxies"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "select");
  EXPECT_EQ(groups[1]["name"], "auto");
  EXPECT_EQ(groups[1]["type"], "URLTest");
  EXPECT_EQ(Get("/group/auto")["all"], Json::array({"a/b", "direct"}));
}

TEST_F(ClashResourcesTest, FixedAndErrorAnswers) {
  const std::string not_found = "{\"message\":\"Resource not found\"}\n";
  const std::string invalid = "{\"message\":\"Body invalid\"}\n";
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string want;  // the whole reply body
  };
  // 40000 does not fit a signed 16-bit number and 99999999999 does not fit a 32-bit one, so both
  // timeouts are refused as invalid. A timeout of 0 is a valid number and runs out at once, hence
  // 504. An unknown group gives 404, and a delete with a malformed id still answers 204.
  const Case cases[] = {
      {"GET", "/proxies/nope", "", 404, not_found},
      {"GET", "/group/direct", "", 404, not_found},
      {"GET", "/group/nope/delay?timeout=10", "", 404, not_found},
      {"PUT", "/proxies/select", "not json", 400, invalid},
      {"PUT", "/proxies/select", R"({"name":5})", 400, invalid},
      {"PUT", "/proxies/auto", R"({"name":"direct"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"PUT", "/proxies/select", R"({"name":"nope"})", 400, "{\"message\":\"Selector update error: not found\"}\n"},
      {"GET", "/proxies/direct/delay?timeout=40000", "", 400, invalid},
      {"GET", "/proxies/direct/delay?timeout=x", "", 400, invalid},
      {"GET", "/proxies/direct/delay", "", 400, invalid},
      {"GET", "/proxies/direct/delay?timeout=0&url=https://127.0.0.1:9/", "", 504, "{\"message\":\"Timeout\"}\n"},
      {"GET", "/group/select/delay?timeout=99999999999", "", 400, invalid},
      {"PATCH", "/configs", R"({"port":"x"})", 400, invalid},
      {"PATCH", "/configs", "[1]", 400, invalid},
      {"PUT", "/configs", "anything", 204, ""},
      {"GET", "/providers/proxies", "", 200, "{\"providers\":{}}\n"},
      {"GET", "/providers/proxies/any", "", 404, not_found},
      {"PUT", "/providers/proxies/any", "", 404, not_found},
      {"GET", "/providers/proxies/any/healthcheck", "", 404, not_found},
      {"GET", "/providers/rules", "", 200, "{\"providers\":[]}\n"},
      {"GET", "/providers/rules/any", "", 404, not_found},
      {"POST", "/script", "x", 400, "{\"message\":\"not implemented\"}\n"},
      {"PATCH", "/script", "x", 204, ""},
      {"GET", "/profile/tracing", "", 404, not_found},
      {"POST", "/cache/dns/flush", "", 204, ""},
      {"POST", "/cache/fakeip/flush", "", 204, ""},
      {"DELETE", "/connections/not-a-uuid", "", 204, ""},
      {"POST", "/upgrade/ui", "", 404, "{\"message\":\"external UI not enabled\"}\n"},
      {"GET", "/ui/", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra{"-X", c.method};
    // curl sends the text unchanged with --data-binary. Rows with an empty body leave the option
    // out, so those requests carry no body at all.
    if (!c.body.empty()) extra.insert(extra.end(), {"--data-binary", c.body});
    Reply reply = Curl(c.path, extra);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.want) << c.method << " " << c.path;
  }
}

TEST_F(ClashResourcesTest, ConfigsAndRules) {
  // The rules name only "Global"; the initial mode "Rule" is not among them and so is put in
  // front, which gives ["Rule","Global"]. Unlike /proxies, this reply ends with a line feed.
  EXPECT_EQ(Curl("/configs").body,
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"allow-lan":false,)"
            R"("bind-address":"*","mode":"Rule","mode-list":["Rule","Global"],"log-level":"debug","ipv6":false,)"
            R"("tun":null})"
            "\n");
  struct Case {
    std::string patch;
    std::string want_mode;
  };
  // The rows run in order on one core. An unlisted or empty mode still gets 204 but leaves
  // "Global" from the first row in force, and the last row shows that switching goes on working.
  const Case cases[] = {
      {R"({"mode":"global","port":7890,"unknown":[1]})", "Global"},
      {R"({"mode":"Elsewhere"})", "Global"},
      {R"({"mode":""})", "Global"},
      {R"({"mode":"rule"})", "Rule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl("/configs", {"-X", "PATCH", "--data-binary", c.patch}).status, 204) << c.patch;
    EXPECT_EQ(Get("/configs")["mode"], c.want_mode) << c.patch;
  }
  Json rules = Get("/rules")["rules"];
  ASSERT_EQ(rules.size(), 2u) << rules.dump();
  EXPECT_EQ(rules[0]["type"], "default");
  EXPECT_EQ(rules[0]["payload"], "clash_mode=Global");
  EXPECT_EQ(rules[1]["payload"], "port=9");
  EXPECT_EQ(rules[1]["proxy"], "route(block)");
}

TEST_F(ClashResourcesTest, DelayTestsThroughProxiesAndGroups) {
  if (!nginx_) GTEST_SKIP() << "nginx is not installed";
  // The test's 5000 ms end before curl's 10 s, so the controller has time to answer even when the
  // test fails.
  Reply one = Curl("/proxies/a%2Fb/delay?timeout=5000&url=" + Https());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(Json::parse(one.body)["delay"].is_number_unsigned()) << one.body;
  // "auto" probes this member as well, but the history shows a single result rather than a growing
  // list.
  EXPECT_EQ(Get("/proxies/a%2Fb")["history"].size(), 1u);

  // A plain-HTTP address gives way to the built-in one, which is not
  // reachable here: the test fails, and the stored result goes.
  Reply failed = Curl("/proxies/a%2Fb/delay?timeout=3000&url=http://127.0.0.1:" + std::to_string(nginx_port_));
  // A test that runs out of time gives 504 and one that fails earlier gives 503; which comes first
  // depends on the machine's network.
  EXPECT_TRUE(failed.status == 503 || failed.status == 504) << failed.body;
  EXPECT_EQ(Get("/proxies/a%2Fb")["history"].size(), 0u);

  // "auto" stands for its current member, which is tested once only.
  Json members = Get("/group/select/delay?timeout=5000&url=" + Https());
  ASSERT_TRUE(members.is_object()) << members.dump();
  EXPECT_TRUE(members.contains("direct") && members.contains("a/b")) << members.dump();
  EXPECT_FALSE(members.contains("auto")) << members.dump();

  Json group = Get("/group/auto/delay?timeout=5000");
  EXPECT_TRUE(group.is_object()) << group.dump();

  // Members that fail are left out of the result. Nothing the fixture starts listens on port 9, so
  // the object comes back empty instead of as an error.
  Json none = Get("/group/select/delay?timeout=2000&url=https://127.0.0.1:9/");
  EXPECT_EQ(none, Json::object());
}

TEST_F(ClashResourcesTest, SelectionSwitchesAndClosingEndsRelaysAtBothPeers) {
  auto [client, server] = Relay();
  ASSERT_GE(client, 0);
  ASSERT_GE(server, 0);
  Json snapshot = Get("/connections");
  // The id is taken from the first entry, so the list must hold this relay alone.
  ASSERT_EQ(snapshot["connections"].size(), 1u) << snapshot.dump();
  std::string id = snapshot["connections"][0]["id"];
  EXPECT_EQ(Curl("/connections/" + id, {"-X", "DELETE"}).status, 204);
  // Checking both sockets shows that the relay itself was cut, and not merely dropped from the
  // list.
  EXPECT_TRUE(Ends(client));
  EXPECT_TRUE(Ends(server));
  ::close(client);
  ::close(server);

  // The group is set to interrupt existing connections, so the switch is made while no relay is
  // open. The resets seen in this test then come from the DELETE requests.
  EXPECT_EQ(Curl("/proxies/select", {"-X", "PUT", "--data-binary", R"({"name":"a/b"})"}).status, 204);
  EXPECT_EQ(Get("/proxies/select")["now"], "a/b");

  std::tie(client, server) = Relay();
  ASSERT_GE(client, 0);
  EXPECT_EQ(Curl("/connections", {"-X", "DELETE"}).status, 204);
  EXPECT_TRUE(Ends(client));
  EXPECT_TRUE(Ends(server));
  ::close(client);
  ::close(server);
  // An entry may outlive its sockets for a moment, so the list is polled for up to 5 s instead of
  // read once.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Get("/connections")["connections"].empty(); }, 5s));
}

TEST_F(ClashResourcesTest, ConnectionStreamTotalsGrowDuringATransfer) {
  // The headers ask for a WebSocket, but the interval is checked before the switch of protocol, so
  // the refusal arrives as an ordinary HTTP reply.
  Reply refused = Curl("/connections?interval=soon", {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"message\":\"Body invalid\"}\n");

  auto [client, server] = Relay();
  ASSERT_GE(client, 0);
  std::atomic<bool> stop{false};
  // The init capture `fd = client` is needed because C++17 does not let a lambda capture a
  // structured binding. At 16 KiB every 20 ms, up to ten chunks, or 160 KiB, fall into each 200 ms
  // interval of the stream.
  std::thread sender([&, fd = client] {
    const std::string chunk(16 * 1024, 'u');
    while (!stop) {
      if (!nettest::WriteAll(fd, chunk)) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Without a reader the socket buffers would fill, the sender would block in its write and the
  // totals would stand still.
  std::thread drain([&, fd = server] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=5, close_timeout=1) as ws:
        for _ in range(4):
            print(await asyncio.wait_for(ws.recv(), 5), end='', flush=True)
asyncio.run(main())
)";
  // The client stops by itself after four messages. It prints them without adding line ends, so
  // the split below relies on each message bringing its own.
  auto out = testing::RunPeer({"timeout", "15", "/usr/bin/python3", "-c", script,
                               "ws://" + base_ + "/connections?interval=200"},
                              15s);
  // The order matters: the sender may be inside a write that needs the reader, so it is joined
  // while `drain` still runs. The shutdown then wakes `drain` from its read, and the descriptors
  // are closed only when neither thread can use them any more.
  stop = true;
  sender.join();
  ::shutdown(server, SHUT_RDWR);
  drain.join();
  ::close(client);
  ::close(server);

  std::vector<int64_t> uploads;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    Json message = Json::parse(line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << line;
    EXPECT_EQ(message.begin().key(), "connections");
    uploads.push_back(message["uploadTotal"].get<int64_t>());
  }
  ASSERT_EQ(uploads.size(), 4u) << out.out;
  // Only the first and last totals are compared, since two neighbouring messages may show the same
  // number.
  EXPECT_LT(uploads.front(), uploads.back()) << out.out;
}

// The query tool answers through the DNS router, in the form dashboards read.
TEST_F(ClashResourcesTest, DNSQueryAnswersThroughTheRouter) {
  // The name is predefined in the "hosts" server, so the answer needs no outside DNS. Without a
  // type the query is for A, which is the Qtype 1 checked below.
  Reply a = Curl("/dns/query?name=example.test");
  ASSERT_EQ(a.status, 200) << a.body;
  Json reply = Json::parse(a.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : reply.items()) keys.push_back(key);
  // There is no "Additional" key, because the member is left out when the reply has no such
  // records.
  EXPECT_EQ(keys, (std::vector<std::string>{"AD", "Answer", "CD", "Question", "RA", "RD", "Server", "Status", "TC"}));
  EXPECT_EQ(reply["Question"].dump(), R"([{"Name":"example.test.","Qtype":1,"Qclass":1}])");
  ASSERT_EQ(reply["Answer"].size(), 1u);
  EXPECT_EQ(reply["Answer"][0]["data"], "192.0.2.7");
  EXPECT_EQ(reply["Answer"][0]["name"], "example.test.");
  EXPECT_EQ(reply["Answer"][0]["type"], 1);
  EXPECT_EQ(reply["Server"], "internal");
  EXPECT_EQ(reply["Status"], 0);
  EXPECT_TRUE(reply["RD"].get<bool>());

  // This name already ends with a dot and must not get a second one; 28 is the number of the AAAA
  // type.
  Json aaaa = Get("/dns/query?name=example.test.&type=AAAA");
  ASSERT_TRUE(aaaa.contains("Answer")) << aaaa.dump();
  EXPECT_EQ(aaaa["Answer"][0]["data"], "2001:db8::7");
  EXPECT_EQ(aaaa["Answer"][0]["type"], 28);

  // Type names must match in upper case, and the numeric form is refused too, although TYPE1 would
  // mean A.
  for (const char* type : {"aaaa", "NOPE", "TYPE1"}) {
    Reply refused = Curl(std::string("/dns/query?name=example.test&type=") + type);
    EXPECT_EQ(refused.status, 400) << type;
    EXPECT_EQ(refused.body, "{\"message\":\"invalid query type\"}\n") << type;
  }
}

}  // namespace
}  // namespace quorlane::clashapi
