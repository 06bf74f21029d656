// The service object with a fake core wrapper: core starts that succeed,
// the retry without the subscription's additions, rebuilds, the proxy port,
// and health read from the wrapper's log stream.
#include "helper/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/experimental/clashapi/errors.h"
#include "core/transport/listener/errors.h"
#include "helper/control_server.h"
#include "helper/log.h"
#include "helper/proto_convert.h"
#include "helper/proxy_port.h"
#include "tests/support/wait_until.h"
#include "tkproto/tamrik.grpc.pb.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using quorlane::Error;

// Starts whatever it is given unless `refuse` says no; log lines are pushed
// by the test.
class FakeCore final : public CoreWrapper {
 public:
  Error StartOrReloadService(const std::string& doc) override {
    // Raised before the sleep and outside the lock, so a test can tell that a start has begun
    // while it is still running.
    ++starts_begun;
    // The sleep comes before the lock is taken; otherwise Status and Docs would block for as long
    // as a slow start lasts.
    if (slow_ms) usleep(static_cast<useconds_t>(slow_ms) * 1000);
    std::lock_guard lock(mu_);
    // Refused documents are recorded too, so the size of docs is the number of attempts and not of
    // successes.
    docs.push_back(doc);
    // A null refuse accepts everything. Otherwise any document containing the text is refused,
    // which lets a test refuse just the one with the patch and accept the retry.
    if (refuse && doc.find(refuse) != std::string::npos) {
      status_ = CoreStatus::kFatal;
      return refusal;
    }
    status_ = CoreStatus::kStarted;
    return {};
  }
  Error CloseService() override {
    std::lock_guard lock(mu_);
    // A core that failed to start can still be closed, but closing an idle one is an error.
    if (status_ != CoreStatus::kStarted && status_ != CoreStatus::kFatal) return Error::New("invalid argument");
    status_ = CoreStatus::kIdle;
    return {};
  }
  Error SelectOutbound(const std::string& group, const std::string& outbound) override {
    std::lock_guard lock(mu_);
    selects.push_back(group + "/" + outbound);
    return {};
  }
  void ForgetSelection(const std::string& group) override {
    std::lock_guard lock(mu_);
    // An empty name after the slash marks a forgotten selection, so one list shows the order of
    // both kinds of call.
    selects.push_back(group + "/");
  }
  CoreStatus Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ErrorMessage() const override { return ""; }
  // A failed start counts as an instance as well: only the idle state has none.
  bool HasInstance() const override { return Status() != CoreStatus::kIdle; }
  Error SubscribeLog(const quorlane::Context& ctx, const std::function<bool(const LogBatch&)>& send) override {
    // Each subscription begins with a replayed batch, marked by true, that holds a refusal. A
    // service that counted old lines would report the gateway as refused right after the start.
    send({{"old line: authentication failed, status code: 401"}, true});
    // Ending the context has to wake the wait below, which otherwise hears only from Push and
    // Close.
    auto wake = ctx.OnDone([this] { cv_.notify_all(); });
    std::unique_lock lock(mu_);
    while (!closed_ && !ctx.Done()) {
      cv_.wait(lock, [&] { return closed_ || ctx.Done() || !pending_.empty(); });
      // Woken with nothing to send, so the loop condition decides whether this was the end.
      if (pending_.empty()) continue;
      LogBatch b{std::move(pending_), false};
      pending_.clear();
      // The lock is released while the lines are delivered, because the receiver may call back
      // into this object and Push must not have to wait for it.
      lock.unlock();
      send(b);
      lock.lock();
    }
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // Ends the subscription: the flag is set under the lock and the notify lets SubscribeLog leave
    // its wait and return.
    closed_ = true;
    cv_.notify_all();
  }
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Changes the state behind the service's back, as a core that dies by itself would.
  void SetStatus(CoreStatus s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  std::vector<std::string> Docs() {
    // Returns a copy taken under the lock, so a test can look through it while a start on another
    // thread adds to the list.
    std::lock_guard lock(mu_);
    return docs;
  }

  const char* refuse = nullptr;
  std::atomic<int> slow_ms{0};
  std::atomic<int> starts_begun{0};
  Error refusal = Error::New("outbound/vless[Germany]: unknown field flow");
  std::vector<std::string> docs;
  std::vector<std::string> selects;  // "group/outbound"; "group/" when forgotten

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  CoreStatus status_ = CoreStatus::kIdle;
  std::vector<std::string> pending_;
  bool closed_ = false;
};

int FreeLoopbackPort() { return *FreePort("127.0.0.1"); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can go back to it; the test directory is removed there and must not be
    // the current one.
    cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("service-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The variables are set before the service is created, so that nothing it does can use the
    // real locations.
    setenv("CORVANE_MACHINE_KEY_FILE", (dir_ / "machine.key").c_str(), 1);
    setenv("CORVANE_PIPE_DIR", (dir_ / "pipe").c_str(), 1);
    // No session bus: a proxy-mode start must not change the proxy of the
    // session the tests run in.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
    log_ = (dir_ / "log").string();
    SetLogFd(open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    // The template listens on a port that was free a moment ago, so a start keeps it unless a test
    // occupies it first.
    port_ = FreeLoopbackPort();
    std::ofstream(dir_ / "proxy.json") << R"({"inbounds":[{"type":"mixed","tag":"in","listen_port":)" << port_
                                       << R"(}],"outbounds":[{"type":"trojan","tag":"proxy","tls":{"enabled":true}}]})";
    ServiceOptions o;
    o.template_path = (dir_ / "proxy.json").string();
    o.socket_path = "\\\\.\\pipe\\service-test";
    o.work_dir = (dir_ / "work").string();
    o.proxy_tag = "proxy";
    auto svc = Service::New(o, [this](CoreWrapperOptions) {
      auto f = std::make_unique<FakeCore>();
      // The service owns the wrapper; fake_ is only a view of it and is valid as long as svc_
      // lives.
      fake_ = f.get();
      return f;
    });
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    svc_ = std::move(*svc);
    ASSERT_FALSE(svc_->Start()) << Log();
    // The control server is called as a plain object, without a socket or channel. That is why the
    // calls in these tests can pass a null context.
    control_.reset(static_cast<tamrik::TamrikControl::Service*>(NewControlServer(svc_.get()).release()));
  }
  void TearDown() override {
    // The service goes first, while the log and the directory it uses still exist.
    svc_.reset();
    SetLogFd(-1);
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  grpc::Status SetGateways(std::vector<GatewaySpec> gws, bool connect, const RemoteConfig* remote = nullptr) {
    tamrik::SetGatewaysRequest req;
    for (const auto& g : gws) *req.add_gateways() = ToProto(g);
    req.set_connect(connect);
    // Without a remote the field stays unset in the request, which differs from sending an empty
    // config.
    if (remote) *req.mutable_remote() = ToProto(*remote);
    google::protobuf::Empty out;
    return control_->SetGateways(nullptr, &req, &out);
  }
  tamrik::Settings Settings() {
    google::protobuf::Empty in;
    tamrik::Settings out;
    EXPECT_TRUE(control_->GetSettings(nullptr, &in, &out).ok());
    return out;
  }
  // Reads the settings until `done` holds, at most 5 s.
  bool Eventually(const std::function<bool(const tamrik::Settings&)>& done) {
    // Log lines reach the service through a subscription, not through a call of the test, so their
    // effect has to be waited for.
    return testutil::WaitUntil([&] { return done(Settings()); });
  }

  fs::path cwd_, dir_;
  std::string log_;
  int port_ = 0;
  FakeCore* fake_ = nullptr;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<tamrik::TamrikControl::Service> control_;
};

// The fields are tag, address, port, password, sni, line and patch. This gateway has a line, so it
// appears as Germany in the config and as de-1 among the stored tags.
const GatewaySpec kGermany{"de-1", "203.0.113.10", 443, "pw", "", "Germany", ""};
// The patch is this gateway's only addition and the one source of the text "xtls-rprx-vision" in a
// document, which tests use to refuse the first attempt alone.
const GatewaySpec kPatched{"nl-1", "198.51.100.2", 443, "pw2", "", "", R"({"flow":"xtls-rprx-vision"})"};

TEST_F(ServiceTest, RetryWithoutAdditionsReportsTheFirstError) {
  // The first document contains the patch and is refused; the retry is built without it and
  // passes. The call as a whole succeeds, and the refusal can be seen only in the settings and the
  // log.
  fake_->refuse = "xtls-rprx-vision";
  ASSERT_TRUE(SetGateways({kGermany, kPatched}, true).ok());
  auto docs = fake_->Docs();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].find("xtls"), std::string::npos) << "the second attempt has no patches";
  auto s = Settings();
  EXPECT_TRUE(s.core_running());
  EXPECT_EQ(s.remote_rejected(), "start core: outbound/vless[Germany]: unknown field flow");
  EXPECT_NE(Log().find("core refused the config with the API's additions (start core: "), std::string::npos);

  // The patch stayed stored, so this start tries the additions again. Now they pass, and the
  // earlier error is cleared.
  fake_->refuse = nullptr;
  google::protobuf::Empty e;
  ASSERT_TRUE(control_->StartCore(nullptr, &e, &e).ok());
  EXPECT_EQ(Settings().remote_rejected(), "") << "a first attempt that succeeds clears it";
}

TEST_F(ServiceTest, NoRetryWithoutAdditions) {
  // This text is in every document for this gateway. With neither a patch nor a remote there is
  // nothing to leave out, so a second attempt would be the same and only one is made.
  fake_->refuse = "Germany";
  auto st = SetGateways({kGermany}, true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "start core: outbound/vless[Germany]: unknown field flow");
  EXPECT_EQ(fake_->Docs().size(), 1u);
  EXPECT_FALSE(Settings().core_running());
  // The dead core stops without an error, so forgetting always clears.
  google::protobuf::Empty e;
  ASSERT_TRUE(control_->ForgetSubscription(nullptr, &e, &e).ok());
  EXPECT_EQ(Settings().gateway_tags_size(), 0);
}

// A start that fails for a local reason says nothing of the additions: no
// retry without them, and nothing reported as refused. The reason is told
// by the kind the core gives its error; a text that merely reads like one
// is a refusal like any other.
TEST_F(ServiceTest, LocalFailureIsNeitherRetriedNorReportedAsARefusal) {
  const std::string bind_text = "start inbound/mixed[in]: listen tcp 127.0.0.1:1080: bind: Address already in use";
  // The kind sits on the innermost error and has to be recognised through two layers of Wrap. The
  // full text equals bind_text, which the third case uses without a kind.
  const Error bind = quorlane::Wrap(
      "start inbound/mixed[in]",
      quorlane::Wrap("listen tcp 127.0.0.1:1080",
                     Error::Annotated("bind: Address already in use", quorlane::listener::ErrBind())));
  const Error controller =
      Error::Annotated("external controller listen error: listen tcp 127.0.0.1:9090: address already in use",
                       quorlane::clashapi::ErrListen());
  // The local cases must stay ahead of the others: the log is shared by all of them, and once a
  // refusal has been written the check that the log has no such line would fail.
  struct Case {
    const char* name;
    Error refusal;
    bool local;
  } cases[] = {
      {"port taken", bind, true},
      {"controller cannot listen", controller, true},
      {"same text, no kind", Error::New(bind_text), false},
      {"controller text, no kind", Error::New(controller.Text()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->refuse = "xtls-rprx-vision";
    fake_->refusal = c.refusal;
    // The fake keeps its documents from case to case, so attempts are counted from here: one more
    // for a local failure, two for a refusal.
    const size_t before = fake_->Docs().size();
    auto st = SetGateways({kGermany, kPatched}, true);
    if (c.local) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(st.error_message(), "start core: " + c.refusal.Text());
      EXPECT_EQ(fake_->Docs().size(), before + 1);
      EXPECT_EQ(Settings().remote_rejected(), "");
      EXPECT_EQ(Log().find("core refused the config"), std::string::npos);
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(fake_->Docs().size(), before + 2) << "retried without the additions";
      EXPECT_EQ(Settings().remote_rejected(), "start core: " + c.refusal.Text());
    }
  }
}

TEST_F(ServiceTest, RetryKeepsThePortOfTheRunningCore) {
  ASSERT_TRUE(SetGateways({kGermany}, true).ok());
  // The core now runs on the template's port; a program takes nothing,
  // but the retry must not test the port its own first attempt let go.
  fake_->refuse = "xtls-rprx-vision";
  // The call does not ask to connect, but the core is running and the list has changed, so it is
  // rebuilt. That makes three documents: the first start, the refused attempt and the retry.
  ASSERT_TRUE(SetGateways({kGermany, kPatched}, false).ok());
  auto docs = fake_->Docs();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(ProxyPortFromConfig(docs[1]), port_);
  EXPECT_EQ(ProxyPortFromConfig(docs[2]), port_);
}

// What is stored changes only with a save that succeeded.
TEST_F(ServiceTest, FailedSaveKeepsTheStoredState) {
  ASSERT_TRUE(SetGateways({kGermany}, false).ok());
  fs::path state = fs::path(svc_->Opts().work_dir) / "state.json";
  // A directory with something in it takes the place of the state file, so writing the file must
  // fail whatever the user's rights are.
  fs::remove(state);
  fs::create_directories(state / "blocker");
  auto st = SetGateways({kPatched}, false);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // Finding the text at position 0 means the message begins with it; what follows depends on the
  // system.
  EXPECT_EQ(st.error_message().rfind("persist state: ", 0), 0u) << st.error_message();
  auto s = Settings();
  // The list from the first call is still reported, so the new one did not reach memory ahead of
  // the failed save.
  ASSERT_EQ(s.gateway_tags_size(), 1);
  EXPECT_EQ(s.gateway_tags(0), "de-1");
  tamrik::SetAutoConnectRequest on;
  on.set_enabled(true);
  google::protobuf::Empty e;
  // The same rule for a single setting: the call fails and the old value stays.
  EXPECT_FALSE(control_->SetAutoConnect(nullptr, &on, &e).ok());
  EXPECT_FALSE(Settings().auto_connect());
}

// Pushes that land while a start runs are decided once it has ended: the
// core is rebuilt from them, once for both.
TEST_F(ServiceTest, PushesDuringAStartRebuildOnceAfterIt) {
  ASSERT_TRUE(SetGateways({kGermany}, true).ok());
  // Gives the pushes 300 ms in which to arrive while the start is still running.
  fake_->slow_ms = 300;
  GatewaySpec a{"aa-1", "192.0.2.1", 443, "pw", "", "", ""}, b{"bb-1", "192.0.2.2", 443, "pw", "", "", ""};
  std::thread start([&] { EXPECT_TRUE(SetGateways({kGermany}, true).ok()); });
  // The first start is already counted, so 2 means that the one on the thread has begun. Pushing
  // earlier could land before it and lead to another number of documents.
  EXPECT_TRUE(testutil::WaitUntil([&] { return fake_->starts_begun == 2; }));
  std::thread push_a([&] { EXPECT_TRUE(SetGateways({a}, false).ok()); });
  std::thread push_b([&] { EXPECT_TRUE(SetGateways({b}, false).ok()); });
  start.join();
  push_a.join();
  push_b.join();
  // Either push may be stored last, so the expected tag is read back instead of being fixed.
  const std::string last = Settings().gateway_tags(0);
  auto docs = fake_->Docs();
  ASSERT_EQ(docs.size(), 3u) << "first start, the start asked for, one rebuild";
  EXPECT_NE(docs.back().find("\"" + last + "\""), std::string::npos) << "the core runs the last stored list";
}

TEST_F(ServiceTest, RunningCoreFollowsTheStoredSelection) {
  GatewaySpec other{"fr-1", "192.0.2.9", 443, "pw3", "", "", ""};
  ASSERT_TRUE(SetGateways({kGermany, other}, true).ok());
  tamrik::SetGatewaysRequest req;
  for (const auto& g : {kGermany, other}) *req.add_gateways() = ToProto(g);
  // The list is the same as before and connect is left unset, so the selection is the only thing
  // that changes.
  req.set_selected("fr-1");
  google::protobuf::Empty e;
  ASSERT_TRUE(control_->SetGateways(nullptr, &req, &e).ok());
  EXPECT_EQ(fake_->Docs().size(), 1u) << "no rebuild for a selection";
  ASSERT_TRUE(control_->ForgetSubscription(nullptr, &e, &e).ok());
  // Selecting passes the tag on to the running core, and forgetting the subscription clears the
  // choice for the group as well.
  EXPECT_EQ(fake_->selects, (std::vector<std::string>{"proxy/fr-1", "proxy/"}));
}

TEST_F(ServiceTest, RebuildsOnlyWhenTheListChanges) {
  ASSERT_TRUE(SetGateways({kGermany}, false).ok());
  EXPECT_TRUE(fake_->Docs().empty()) << "a stopped core is never started";
  ASSERT_TRUE(SetGateways({kGermany}, true).ok());
  RemoteConfig markers;
  // Markers do not appear in the core's document, so a change to them must not interrupt the
  // connection.
  markers.unreachable_after = 5;
  ASSERT_TRUE(SetGateways({kGermany}, false, &markers).ok());
  EXPECT_EQ(fake_->Docs().size(), 1u) << "same list, markers only: no rebuild";
  GatewaySpec changed = kGermany;
  // The tag and address stay the same; a new password alone makes the list a different one.
  changed.password = "new";
  ASSERT_TRUE(SetGateways({changed}, false).ok());
  EXPECT_EQ(fake_->Docs().size(), 2u);
  EXPECT_NE(Log().find("gateway list changed while connected; rebuilding the core"), std::string::npos);
}

TEST_F(ServiceTest, ProxyPortMovesWhenTakenAndStaysOnRestart) {
  // Holds the template's port the way another program would, from before the core's first start.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_TRUE(SetGateways({kGermany}, true).ok());
  int chosen = ProxyPortFromConfig(fake_->Docs()[0]);
  EXPECT_NE(chosen, port_);
  EXPECT_NE(Log().find("proxy port " + std::to_string(port_) + " is taken by another program; listening on " +
                       std::to_string(chosen) + " instead"),
            std::string::npos);
  // The template's port is free again from here on, so the restart below shows that the running
  // port is preferred to it.
  close(blocker);
  google::protobuf::Empty e;
  ASSERT_TRUE(control_->StartCore(nullptr, &e, &e).ok());
  EXPECT_EQ(ProxyPortFromConfig(fake_->Docs()[1]), chosen) << "a restart keeps the running port";
  // The bus address set in SetUp leads nowhere, so the system proxy cannot be set. That is logged,
  // and the start still succeeds.
  EXPECT_NE(Log().find("set system proxy to true: session bus unreachable: "), std::string::npos);
}

TEST_F(ServiceTest, HealthFromTheCoreLog) {
  ASSERT_TRUE(SetGateways({kGermany}, true).ok());
  EXPECT_FALSE(Settings().gateway_refused()) << "the replayed line does not count";
  // A single refusal line is enough, while the unreachable state is reached here with three
  // timeouts. The name Germany is taken from the brackets in those lines.
  fake_->Push("ERROR[0003] authentication failed, status code: 401");
  for (int i = 0; i < 3; ++i) fake_->Push("ERROR[0004] outbound/trojan[Germany]: timeout: no recent network activity");
  EXPECT_TRUE(Eventually(
      [](const tamrik::Settings& s) { return s.gateway_refused() && s.gateway_unreachable() == "Germany"; }));
  // With the core no longer running, the settings hide both findings at once, without a new log
  // line.
  fake_->SetStatus(CoreStatus::kFatal);
  auto stopped = Settings();
  EXPECT_FALSE(stopped.gateway_refused());
  EXPECT_EQ(stopped.gateway_unreachable(), "");
  google::protobuf::Empty e;
  // The core runs again, so the findings would be visible if they had merely been hidden.
  ASSERT_TRUE(control_->StartCore(nullptr, &e, &e).ok());
  auto fresh = Settings();
  EXPECT_FALSE(fresh.gateway_refused()) << "a core start resets the watches";
  EXPECT_EQ(fresh.gateway_unreachable(), "");
}

}  // namespace
}  // namespace corvane
