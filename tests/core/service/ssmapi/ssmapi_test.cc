// The Shadowsocks management API against a double of the managed inbound:
// creation checks, every endpoint through curl, the traffic the tracker
// counts, and the cache file across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/adapter/inbound.h"
#include "core/common/service/registry.h"
#include "core/service/ssmapi/cache.h"
#include "core/service/ssmapi/service.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/clashapi/curl.h"
#include "tests/core/experimental/clashapi/spawn.h"

namespace quorlane::ssmapi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using clashapi::testing::Reply;

// The managed inbound: keeps the users it was given and refuses a key
// that reads "bad", as an inbound refuses a key unfit for its method.
class FakeSSMServer final : public adapter::Inbound, public adapter::ManagedSSMServer {
 public:
  explicit FakeSSMServer(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "shadowsocks"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void SetTracker(adapter::SSMTrackerPtr tracker) override { tracker_ = std::move(tracker); }
  // The lists arrive whole and replace the stored ones; nothing is merged. A refused push leaves
  // users_, keys_ and pushes_ as they were, which lets the tests compare the API's list with what
  // the inbound last accepted.
  Error UpdateUsers(const std::vector<std::string>& users, const std::vector<std::string>& keys) override {
    // The check runs over the full list before anything is stored, so one unfit key turns down the
    // whole push. It reads just the arguments and needs no lock.
    for (const auto& key : keys)
      if (key == "bad") return Error::New("bad key");
    // Users() and Pushes() take the same mutex, so a test may read them from its own thread
    // whichever thread a push comes from.
    std::lock_guard lock(mu_);
    users_ = users;
    keys_ = keys;
    ++pushes_;
    return {};
  }
  std::vector<std::string> Users() {
    std::lock_guard lock(mu_);
    return users_;
  }
  int Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // Public because Relay sends its streams straight through it and Restart empties it to tell a
  // new tracker from the old one.
  adapter::SSMTrackerPtr tracker_;

 private:
  std::string tag_;
  std::mutex mu_;
  // A starting value no test pushes: as long as Users() still returns it, the service has not
  // replaced the inbound's own users.
  std::vector<std::string> users_{"configured"};
  std::vector<std::string> keys_;
  // Counts accepted pushes, since a refused one returns before the increment.
  int pushes_ = 0;
};

// An inbound that lacks the ManagedSSMServer interface, so mounting it must fail at creation. Its
// type and tag show up in the expected error as inbound/mixed[plain].
class PlainInbound final : public adapter::Inbound {
 public:
  std::string Type() const override { return "mixed"; }
  std::string Tag() const override { return "plain"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
};

// A registry made of a plain list that the fixture fills by hand. Create and Remove report success
// without touching the list.
class FakeInbounds final : public adapter::InboundManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&, const std::string&,
               std::shared_ptr<option::AnyOptions>) override {
    return {};
  }
  adapter::InboundPtr Get(const std::string& tag) const override {
    // The first inbound with the tag wins. An unknown tag gives nullptr, which the service turns
    // into the "not found" error in CreationChecks.
    for (const auto& inbound : list)
      if (inbound->Tag() == tag) return inbound;
    return nullptr;
  }
  std::vector<adapter::InboundPtr> Inbounds() const override { return list; }
  Error Remove(const std::string&) override { return {}; }
  std::vector<adapter::InboundPtr> list;
};

// A stream that yields 100 bytes per read and takes every write.
class SourceConn final : public network::Conn {
 public:
  explicit SourceConn(network::Executor executor) : executor_(std::move(executor)) {}
  // The bytes of the buffer are left untouched, since the tests look at counts alone. The stream
  // has no end, so the caller has to bound its reads.
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override { co_return std::min<size_t>(out.size(), 100); }
  network::Task<Error> Write(std::span<const std::byte>) override { co_return Error(); }
  Error Close() override { return {}; }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

 private:
  network::Executor executor_;
};

// Options for a plain HTTP listener on the loopback address. Each pair in servers is a mount path
// and the tag of the inbound behind it. No port is set here; callers ask the running service for
// it through Port().
option::SSMAPIServiceOptions Options(std::vector<std::pair<std::string, std::string>> servers,
                                     std::string cache_path = "") {
  option::SSMAPIServiceOptions options;
  options.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
  // Engages the optional even when the list is empty, so "empty" and "absent" are two different
  // inputs in CreationChecks.
  options.servers.emplace();
  options.servers->pairs = std::move(servers);
  options.cache_path = std::move(cache_path);
  return options;
}

// Runs the real service against the doubles above. The server double lives as long as the test and
// so outlasts the services that Restart replaces; what it holds after a restart may come from
// before it.
class SSMAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before a service exists and pointed into the test's own directory, so that a service
    // started by Restart works with the same key file as the one before it.
    setenv("CORVANE_MACHINE_KEY_FILE", (dir_.path() + "/machine.key").c_str(), 1);
    inbounds_->list = {server_, std::make_shared<PlainInbound>()};
    // NewService is handed ctx_ and finds the inbounds through this registry, so the registration
    // has to come before the first creation.
    service::Register<adapter::InboundManager>(ctx_, inbounds_);
  }
  void TearDown() override {
    // Tests that create their services themselves leave service_ null.
    if (service_) {
      EXPECT_FALSE(service_->Close());
    }
    // The environment belongs to the whole process, so the variable must not reach the next test.
    // It goes after Close, which keeps it in place for the service's full life.
    unsetenv("CORVANE_MACHINE_KEY_FILE");
  }

  void StartService(std::string cache_path = "") {
    auto created = NewService(ctx_, logger_, "ssm", Options({{"/", "ss"}}, std::move(cache_path)));
    ASSERT_TRUE(created.ok()) << created.error().Text();
    // The factory returns a more general type; the tests need Service itself for Port().
    service_ = std::dynamic_pointer_cast<Service>(*created);
    ASSERT_FALSE(service_->Start(adapter::StartStage::kStart));
  }
  // Closes the running service and starts another on cache.json in the test's directory. State
  // carries over only if the test started its first service with that same path.
  void Restart() {
    EXPECT_FALSE(service_->Close());
    // With the old tracker gone, a later Relay works only if the new service has installed its
    // own.
    server_->tracker_.reset();
    StartService(dir_.path() + "/cache.json");
  }

  // Sends one request and returns the parsed reply. The -i flag puts the status line and headers
  // into the output for ParseCurl. curl gives up after 10 s, ahead of the 15 s allowed to the
  // process, so a stuck request ends by curl's own limit.
  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "10", "-X", method};
    // An empty body means no data option at all, so GET, DELETE and PATCH go out without one.
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(service_->Port()) + path);
    return clashapi::testing::ParseCurl(clashapi::testing::RunPeer(argv, 15s).out);
  }
  // Parsing is told not to throw: a reply that is not JSON becomes a discarded value. The status
  // is not looked at here. The ordered type keeps the server's key order, so comparisons of dump()
  // check that order too.
  Json Get(const std::string& path) { return Json::parse(Curl("GET", path).body, nullptr, false); }

  // Relays one stream of `user` through the tracker: 300 bytes up, 50 down.
  void Relay(const std::string& user) {
    adapter::InboundContext metadata;
    // The tracker learns whose stream it is from this identity; without it the bytes could not be
    // put down to the user.
    metadata.EditIdentity().user = user;
    // Tracking wraps the source in another connection. The reads and writes below must go through
    // that wrapper, since calls on the source itself would not be counted.
    auto conn = server_->tracker_->TrackConnection(std::make_shared<SourceConn>(io_.executor()), metadata);
    // The coroutine refers to conn in this frame, so it has to be finished before Relay returns;
    // the tests also read the counters right afterwards.
    io_.Run([&]() -> network::Task<void> {
      std::array<std::byte, 100> buffer{};
      // Reading from the client side counts as uplink: three reads of 100 bytes make 300. The
      // single write of 50 bytes is the downlink.
      for (int i = 0; i < 3; ++i) (void)co_await conn->Read(buffer);
      (void)co_await conn->Write(std::span(buffer).first(50));
    });
  }

  // Members are destroyed in reverse order, so the directory goes last and service_ first, while
  // the logger, inbounds, context and I/O thread it was built with still exist.
  cachefile::testing::TempDir dir_;
  nettest::IoThread io_;
  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<FakeInbounds> inbounds_ = std::make_shared<FakeInbounds>();
  std::shared_ptr<FakeSSMServer> server_ = std::make_shared<FakeSSMServer>("ss");
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<Service> service_;
};

// The number in brackets in an error is the entry's position in the list: with "/" valid and "/b"
// unknown, the failure is reported for server[1]. "/a" and "/a/" count as one path, yet the
// message quotes the path as it was written.
TEST_F(SSMAPITest, CreationChecks) {
  struct Case {
    const char* name;
    option::SSMAPIServiceOptions options;
    std::string error;
  };
  option::SSMAPIServiceOptions absent = Options({});
  absent.servers.reset();
  const Case cases[] = {
      {"absent", absent, "missing servers"},
      {"empty", Options({}), "missing servers"},
      {"unknown tag", Options({{"/", "ss"}, {"/b", "nope"}}), "parse SSM server[1]: inbound nope not found"},
      {"plain inbound", Options({{"/", "plain"}}), "parse SSM server[0]: inbound/mixed[plain] is not a SSM server"},
      {"relative path", Options({{"a", "ss"}}), "parse SSM server[0]: server path a must begin with /"},
      {"path twice", Options({{"/a", "ss"}, {"/a/", "ss"}}), "parse SSM server[1]: server path /a/ is mounted twice"},
  };
  for (const auto& c : cases) {
    auto created = NewService(ctx_, logger_, "ssm", c.options);
    EXPECT_EQ(created.ok() ? "" : created.error().Text(), c.error) << c.name;
  }
  // No Start is called: the tracker is installed at creation already.
  ASSERT_TRUE(NewService(ctx_, logger_, "ssm", Options({{"/", "ss"}})).ok());
  EXPECT_TRUE(server_->tracker_);
}

TEST_F(SSMAPITest, UsersAreAddedUpdatedAndRemoved) {
  StartService();
  EXPECT_EQ(Curl("GET", "/server/v1/").body, "{\"server\":\"quorlane unknown\",\"apiVersion\":\"v1\"}\n");
  // The unknown field "extra" is ignored rather than refused.
  EXPECT_EQ(Curl("POST", "/server/v1/users", R"({"username":"alice","uPSK":"k1","extra":1})").status, 201);
  // The push replaced the starting "configured" user, so the API's list is the full list of the
  // inbound.
  EXPECT_EQ(server_->Users(), std::vector<std::string>{"alice"});

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // The rows run in order against one service that holds alice with k1, and each is refused, so
  // none depends on a change made by another. "bad key" is the inbound's own error passed on to
  // the client. An empty name after the slash is a 400, while a name that does not exist is a 404.
  const Case cases[] = {
      {"POST", "/server/v1/users", R"({"username":"alice","uPSK":"k2"})", 400, "user alice already exists"},
      {"POST", "/server/v1/users", "not json", 400, "invalid character in request body: not JSON"},
      {"POST", "/server/v1/users", R"({"username":"bob","uPSK":"bad"})", 400, "bad key"},
      {"GET", "/server/v1/users/nobody", "", 404, ""},
      {"PUT", "/server/v1/users/nobody", R"({"uPSK":"x"})", 404, ""},
      {"DELETE", "/server/v1/users/nobody", "", 404, ""},
      {"GET", "/server/v1/users/", "", 400, ""},
      {"PUT", "/server/v1/users/alice", R"({"uPSK":5})", 400, "request body: uPSK is not a string"},
      {"PUT", "/server/v1/users/alice", R"({"uPSK":"bad"})", 400, "bad key"},
      {"PATCH", "/server/v1/users", "", 405, ""},
      {"GET", "/server/v2/users", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Reply reply = Curl(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  // Refused changes are not kept: the API lists what the inbound serves.
  EXPECT_EQ(Get("/server/v1/users")["users"].dump(),
            R"([{"username":"alice","uPSK":"k1","downlinkBytes":0,"uplinkBytes":0,"downlinkPackets":0,)"
            R"("uplinkPackets":0,"tcpSessions":0,"udpSessions":0}])");

  EXPECT_EQ(Curl("PUT", "/server/v1/users/alice", R"({"uPSK":"k3"})").status, 204);
  EXPECT_EQ(Get("/server/v1/users/alice")["uPSK"], "k3");
  EXPECT_EQ(Curl("POST", "/server/v1/users", R"({"username":"bob","uPSK":"k4"})").status, 201);
  EXPECT_EQ(Curl("DELETE", "/server/v1/users/alice").status, 204);
  EXPECT_EQ(server_->Users(), std::vector<std::string>{"bob"});
}

TEST_F(SSMAPITest, TrafficIsReadAndReset) {
  StartService();
  ASSERT_EQ(Curl("POST", "/server/v1/users", R"({"username":"alice","uPSK":"k1"})").status, 201);
  Relay("alice");
  Relay("alice");
  // The list shows keys only; one user shows its live counters.
  EXPECT_EQ(Get("/server/v1/users")["users"][0]["uplinkBytes"], 0);
  Json alice = Get("/server/v1/users/alice");
  // Two relays of 300 bytes up and 50 down give 600 and 100 over two sessions.
  EXPECT_EQ(alice["uplinkBytes"], 600);
  EXPECT_EQ(alice["downlinkBytes"], 100);
  EXPECT_EQ(alice["tcpSessions"], 2);

  // Only "true" clears.
  for (const char* query : {"", "?clear=True", "?clear=1"}) {
    // A query that cleared by mistake would show in the next pass, or in the cleared read after
    // the loop, as 0 instead of 600.
    Json stats = Get(std::string("/server/v1/stats") + query);
    EXPECT_EQ(stats["uplinkBytes"], 600) << query;
    EXPECT_FALSE(stats["users"][0].contains("uPSK"));
  }
  Json cleared = Get("/server/v1/stats?clear=true");
  // The clearing read still replies with the figures from before the reset. The exact text also
  // pins the key order, which differs between the totals (uplink first) and a user's entry
  // (downlink first).
  EXPECT_EQ(cleared.dump(),
            R"({"uplinkBytes":600,"downlinkBytes":100,"uplinkPackets":0,"downlinkPackets":0,"tcpSessions":2,)"
            R"("udpSessions":0,"users":[{"username":"alice","downlinkBytes":100,"uplinkBytes":600,)"
            R"("downlinkPackets":0,"uplinkPackets":0,"tcpSessions":2,"udpSessions":0}]})");
  Relay("alice");
  // One relay since the reset gives 300 bytes and one session, not 900 and three. Clearing again
  // lets the next part start from zero.
  Json after = Get("/server/v1/stats?clear=true");
  EXPECT_EQ(after["uplinkBytes"], 300);
  EXPECT_EQ(after["users"][0]["tcpSessions"], 1);

  // A removed user's counters go with it.
  Relay("alice");
  ASSERT_EQ(Curl("DELETE", "/server/v1/users/alice").status, 204);
  // The same name is added again on purpose: counters kept from the relay above would show here as
  // 300.
  ASSERT_EQ(Curl("POST", "/server/v1/users", R"({"username":"alice","uPSK":"k1"})").status, 201);
  EXPECT_EQ(Get("/server/v1/users/alice")["uplinkBytes"], 0);
}

TEST_F(SSMAPITest, CacheKeepsUsersAndCountersAcrossRestarts) {
  std::string path = dir_.path() + "/cache.json";
  {
    // A path no longer configured is ignored and dropped at the next save.
    std::ofstream old(path);
    // StartService mounts just "/", so this endpoint matches no configured server.
    old << R"({"endpoints":{"/gone":{"global_uplink":5,"users":{"x":"y"}}}})";
  }
  StartService(path);
  ASSERT_EQ(Curl("POST", "/server/v1/users", R"({"username":"alice","uPSK":"secret-key"})").status, 201);
  Relay("alice");
  Restart();
  EXPECT_EQ(server_->Users(), std::vector<std::string>{"alice"});
  // The double still has its users from before the restart, so it is the counter and the key
  // returned by the new service that show the cache was read.
  EXPECT_EQ(Get("/server/v1/users/alice")["uplinkBytes"], 300);
  EXPECT_EQ(Get("/server/v1/users/alice")["uPSK"], "secret-key");

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("secret-key"), std::string::npos) << "keys are stored sealed";
  EXPECT_EQ(text.find("/gone"), std::string::npos);
  Json cache = Json::parse(text);
  EXPECT_EQ(cache["endpoints"]["/"]["global_uplink"], 300);
  EXPECT_EQ(cache["endpoints"]["/"]["user_uplink"]["alice"], 300);
  // The relay was a TCP stream and counted no packets; a zero counter gets no entry in its map.
  EXPECT_FALSE(cache["endpoints"]["/"]["user_uplink_packets"].contains("alice"));

  // Nothing changed: the file is not written again.
  auto written = std::filesystem::last_write_time(path);
  int pushes = server_->Pushes();
  Restart();
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  // The start pushes the cached users to the inbound exactly once, even when they equal the ones
  // it has.
  EXPECT_EQ(server_->Pushes(), pushes + 1);

  // An API with no users leaves the inbound with none at the next start.
  ASSERT_EQ(Curl("DELETE", "/server/v1/users/alice").status, 204);
  Restart();
  EXPECT_TRUE(server_->Users().empty());
}

TEST_F(SSMAPITest, CorruptCacheIsDeletedAndClearKeysAreRead) {
  std::string path = dir_.path() + "/cache.json";
  {
    std::ofstream bad(path);
    bad << "{not json";
  }
  StartService(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A file that cannot be read does not fail the start, and no user list is pushed: the inbound
  // keeps its own users instead of being emptied.
  EXPECT_EQ(server_->Users(), std::vector<std::string>{"configured"});
  bool logged = false;
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  for (const auto& line : logger_->Texts()) logged = logged || line.rfind("load cache: ", 0) == 0;
  EXPECT_TRUE(logged);
  // Closed before the file below is written, so that the first service cannot save over it.
  EXPECT_FALSE(service_->Close());
  service_.reset();

  // A file of an older build with the key in the clear.
  {
    std::ofstream old(path);
    old << R"({"endpoints":{"/":{"users":{"carol":"plain-key"}}}})";
  }
  StartService(path);
  EXPECT_EQ(Get("/server/v1/users/carol")["uPSK"], "plain-key");
  // The key was read in the clear; after the close and new start the file must hold it in sealed
  // form.
  Restart();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("plain-key"), std::string::npos) << "the next save seals it";
}

// With "tls" the API speaks HTTP/2 to clients that pick it by ALPN and
// HTTP/1.1 to the others; "h2" joins a list that lacks it, at its front.
TEST_F(SSMAPITest, ServesHTTP2AndHTTP1OverTLS) {
  tlstest::Pki pki;
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
    const char* curl_version;
    std::string want;  // the version curl reports
  };
  // The server's order decides. curl with --http2 offers both versions, so the added "h2" at the
  // front wins in the first row, while in the last row "http/1.1" stands first and is chosen. With
  // no list, a client without h2 is still served over HTTP/1.1.
  const Case cases[] = {
      {"h2 added", {"http/1.1"}, "--http2", "2"},
      {"h2 added, client of HTTP/1.1", {"http/1.1"}, "--http1.1", "1.1"},
      {"no list: h2 alone", {}, "--http2", "2"},
      {"no list, client without h2", {}, "--http1.1", "1.1"},
      {"list with h2 kept in its order", {"http/1.1", "h2"}, "--http2", "1.1"},
  };
  std::string big = dir_.path() + "/big.json";
  // 2 << 20 is 2,097,152 bytes, or 2 MiB of spaces. The unnamed stream closes at the end of the
  // statement, so the file is complete before curl reads it.
  std::ofstream(big) << std::string(2 << 20, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options({{"/", "ss"}});
    // Port 0 lets the system choose a free port, which Port() reports after the start.
    options.listen_port = 0;
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki.leaf.cert_path;
    tls.key_path = pki.leaf.key_path;
    tls.alpn.assign(c.alpn.begin(), c.alpn.end());
    options.tls = tls;
    auto created = NewService(ctx_, logger_, "ssm", options);
    ASSERT_TRUE(created.ok()) << created.error().Text();
    // Kept in a local rather than in service_, so TearDown does not close it; each pass closes its
    // own at the end.
    auto service = std::dynamic_pointer_cast<Service>(*created);
    ASSERT_FALSE(service->Start(adapter::StartStage::kStart));
    std::string base = "https://127.0.0.1:" + std::to_string(service->Port()) + "/server/v1";
    auto curl = [&](std::vector<std::string> args) {
      // --cacert makes curl check the server's certificate against the test's authority. The -w
      // text starts with a line break to keep the version apart from a body that does not end in
      // one.
      std::vector<std::string> argv{"curl", "-s", "-i", "-m", "10", "--cacert", pki.ca.cert_path, c.curl_version,
                                    "-w", "\nversion=%{http_version}\n"};
      argv.insert(argv.end(), args.begin(), args.end());
      return clashapi::testing::RunPeer(argv, 15s).out;
    };
    // c refers to the array element itself, so the pointer difference is the row's index and the
    // names run from u0 to u4.
    std::string user = std::string("u") + std::to_string(&c - cases);
    std::string added = curl({"-X", "POST", "--data-binary", R"({"username":")" + user + R"(","uPSK":"k"})",
                              base + "/users"});
    EXPECT_EQ(clashapi::testing::ParseCurl(added).status, 201) << added;
    EXPECT_NE(added.find("version=" + c.want + "\n"), std::string::npos) << added;
    // A body over the size a request may have is refused unread.
    std::string refused = curl({"-X", "POST", "--data-binary", "@" + big, base + "/users"});
    // Status 0 is expected, not an error code such as 413.
    EXPECT_EQ(clashapi::testing::ParseCurl(refused).status, 0) << refused;
    // Two requests on one connection, the second with a body in the reply.
    std::string both = curl({base + "/", base + "/users/" + user});
    EXPECT_NE(both.find(R"({"server":"quorlane unknown","apiVersion":"v1"})"), std::string::npos) << both;
    EXPECT_NE(both.find(R"({"username":")" + user + R"(","uPSK":"k","downlinkBytes":0)"), std::string::npos) << both;
    std::string lower = both;
    // HTTP/2 sends header names in lower case and HTTP/1.1 need not, so both are compared in lower
    // case. The cast matters because std::tolower is undefined for negative char values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("content-type: application/json"), std::string::npos) << both;
    EXPECT_FALSE(service->Close());
  }
}

TEST(SSMCacheTest, EncodesInKeyOrder) {
  Cache cache;
  // "/b" is filled before "/a", and "zed" before "amy", so sorted output cannot come from the
  // order of insertion.
  cache["/b"].global[kUplink] = 7;
  cache["/a"].user_figures["zed"][kTCPSessions] = 2;
  cache["/a"].user_figures["amy"][kTCPSessions] = 1;
  // Just the first entry has both a name and a key; the one without a name and the one without a
  // key are left out of the encoded users.
  cache["/a"].users = {{"amy", "k"}, {"", "k"}, {"nokey", ""}};
  auto text = EncodeCache(cache, false);
  ASSERT_TRUE(text.ok());
  // The ordered type keeps the order of the text; the default nlohmann::json sorts its keys and
  // would hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(parsed["endpoints"].begin().key(), "/a");
  EXPECT_EQ(parsed["endpoints"]["/a"]["user_tcp_sessions"].dump(), R"({"amy":1,"zed":2})");
  EXPECT_EQ(parsed["endpoints"]["/a"]["users"].dump(), R"({"amy":"k"})");
  // An endpoint without users is written with an empty object, not without the field.
  EXPECT_EQ(parsed["endpoints"]["/b"]["users"].dump(), "{}");
  EXPECT_NE(text->find("\n  \"endpoints\": {"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::ssmapi
