// The NTP time service against Debian's chrony on a loopback port: the
// offset of a shifted local clock is corrected, the interval is kept, an
// unreachable server is logged and tried again, "write_to_system" goes
// through the replaceable setter only, and the core's TLS time source
// follows the service.
#include "core/ntp/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <optional>

#include "core/common/service/registry.h"
#include "core/kellu/context.h"
#include "core/kellu/hooks.h"
#include "core/kellu/kellu.h"
#include "core/ntp/system_clock.h"
#include "core/option/options.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/tls/time_source.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/support/wait_until.h"

namespace quorlane::ntp {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kChronyd = "/usr/sbin/chronyd";
// The shift of the test's local clock: an hour and a quarter second slow.
constexpr auto kShift = 1h + 250ms;

uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One raw client query; true when a server answers within 200 ms.
bool Answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  auto request = Request(1);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd p{fd, POLLIN, 0};
  bool got = ::poll(&p, 1, 200) == 1 && ::recv(fd, request.data(), request.size(), 0) >= ssize_t(kPacketSize);
  ::close(fd);
  return got;
}

// chronyd serving the machine's clock on a loopback port, with a
// configuration, pid file and drift file of its own and no control port;
// -x keeps it from ever touching the clock.
class Chrony {
 public:
  explicit Chrony(uint16_t port) {
    dir_ = std::filesystem::temp_directory_path() / ("ntp-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(port));
    std::filesystem::create_directories(dir_);
    const std::string conf = (dir_ / "chrony.conf").string();
    std::ofstream(conf) << "port " << port << "\nbindaddress 127.0.0.1\ncmdport 0\nlocal stratum 8\n"
                        << "allow 127.0.0.1\npidfile " << (dir_ / "chronyd.pid").string() << "\ndriftfile "
                        << (dir_ / "drift").string() << "\n";
    child_.emplace(std::vector<std::string>{kChronyd, "-x", "-d", "-u", "root", "-f", conf});
    ready_ = testutil::WaitUntil([port] { return Answers(port); });
  }
  ~Chrony() {
    child_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

 private:
  std::filesystem::path dir_;
  std::optional<clashapi::testing::Child> child_;
  bool ready_ = false;
};

// Log lines with the time each arrived.
class TimedLogger : public log::ContextLogger {
 public:
  bool Wants(log::Level) const override { return true; }
  void Log(const Context&, log::Level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({steady_clock::now(), std::string(message)});
  }
  struct Line {
    steady_clock::time_point at;
    std::string text;
  };
  std::vector<Line> Starting(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

double SecondsBetween(Clock::time_point a, Clock::time_point b) { return duration<double>(a - b).count(); }

class NtpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChronyd, X_OK) != 0) GTEST_SKIP() << "chrony is not installed";
    service::Register<LocalClock>(ctx_, std::make_shared<LocalClock>(LocalClock{[] { return Clock::now() - kShift; }}));
  }

  std::shared_ptr<Service> New(uint16_t port, nanoseconds interval, bool write_to_system = false) {
    auto dialer = dialer::NewWithOptions(ctx_, {}, false);
    EXPECT_TRUE(dialer.ok());
    auto service = Service::New(ctx_, {*dialer, logger_, network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port),
                                       interval, write_to_system});
    EXPECT_TRUE(service.ok()) << service.error().Text();
    return *service;
  }

  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<TimedLogger> logger_ = std::make_shared<TimedLogger>();
};

TEST_F(NtpServiceTest, CorrectsTheLocalClockByTheServersOffset) {
  const uint16_t port = FreeUdpPort();
  Chrony chrony(port);
  ASSERT_TRUE(chrony.ready());
  auto service = New(port, 1h);
  EXPECT_NEAR(SecondsBetween(service->Now(), Clock::now()), -duration<double>(kShift).count(), 0.05)
      << "nothing is corrected before the first exchange";
  ASSERT_FALSE(service->Start(adapter::StartStage::kStart));
  // Start waited for the first exchange.
  EXPECT_NEAR(duration<double>(service->Offset()).count(), duration<double>(kShift).count(), 0.05);
  EXPECT_NEAR(SecondsBetween(service->Now(), Clock::now()), 0, 0.05);
  auto lines = logger_->Starting("updated time: offset 36002");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("ms, delay "), std::string::npos) << lines[0].text;
  ASSERT_FALSE(service->Close());
}

TEST_F(NtpServiceTest, AsksAgainEveryInterval) {
  const uint16_t port = FreeUdpPort();
  Chrony chrony(port);
  ASSERT_TRUE(chrony.ready());
  auto service = New(port, 700ms);
  ASSERT_FALSE(service->Start(adapter::StartStage::kStart));
  ASSERT_TRUE(testutil::WaitUntil([&] { return logger_->Starting("updated time").size() >= 4; }, 5000ms));
  ASSERT_FALSE(service->Close());
  auto lines = logger_->Starting("updated time");
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto gap = lines[i].at - lines[i - 1].at;
    EXPECT_GE(gap, 650ms) << i;
    EXPECT_LE(gap, 1200ms) << i;
  }
}

TEST_F(NtpServiceTest, AnUnreachableServerIsLoggedAndTriedAgain) {
  const uint16_t port = FreeUdpPort();
  const std::string prefix = "update time from 127.0.0.1:" + std::to_string(port) + ": ";
  {
    // With a long interval the retry comes after the shorter retry delay.
    auto service = New(port, 1h);
    const auto start = steady_clock::now();
    ASSERT_FALSE(service->Start(adapter::StartStage::kStart));
    EXPECT_LT(steady_clock::now() - start, 2s) << "a refused exchange ends the wait at once";
    auto lines = logger_->Starting(prefix);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("; trying again in 10s"), std::string::npos) << lines[0].text;
    EXPECT_EQ(service->Offset(), 0ns);
    // Close ends the wait before the retry at once.
    const auto closing = steady_clock::now();
    ASSERT_FALSE(service->Close());
    EXPECT_LT(steady_clock::now() - closing, 1s);
  }
  // A short interval retries after the interval, and once the server is
  // there the next exchange corrects the clock.
  auto service = New(port, 400ms);
  ASSERT_FALSE(service->Start(adapter::StartStage::kStart));
  ASSERT_TRUE(testutil::WaitUntil([&] { return logger_->Starting(prefix).size() >= 3; }, 3000ms));
  EXPECT_NE(logger_->Starting(prefix).back().text.find("; trying again in 400ms"), std::string::npos);
  EXPECT_EQ(service->Offset(), 0ns);
  Chrony chrony(port);
  ASSERT_TRUE(chrony.ready());
  ASSERT_TRUE(testutil::WaitUntil([&] { return service->Offset() > 1h; }, 3000ms));
  EXPECT_NEAR(SecondsBetween(service->Now(), Clock::now()), 0, 0.05);
  ASSERT_FALSE(service->Close());
}

// A server that takes the request and never answers: Close ends the
// exchange in flight (and the start waiting for it) at once.
TEST_F(NtpServiceTest, CloseEndsAnExchangeInFlight) {
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto service = New(ntohs(addr.sin_port), 1h);
  auto started = std::async(std::launch::async, [&] { return service->Start(adapter::StartStage::kStart); });
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the request arrives";
  const auto closing = steady_clock::now();
  ASSERT_FALSE(service->Close());
  EXPECT_LT(steady_clock::now() - closing, 1s);
  ASSERT_EQ(started.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_EQ(service->Offset(), 0ns);
  ::close(silent);
}

TEST_F(NtpServiceTest, WriteToSystemGoesThroughTheSetterOnly) {
  const uint16_t port = FreeUdpPort();
  Chrony chrony(port);
  ASSERT_TRUE(chrony.ready());
  struct Case {
    const char* name;
    bool fail;
    bool offset_kept;  // the setter failed, so the service corrects on its own
    const char* line;
  };
  const Case cases[] = {
      {"the setter sets the clock", false, false, "wrote time to system: offset 36002"},
      {"the setter fails", true, true, "write time to system: not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::time_point> written;
    std::mutex mu;
    auto previous = ReplaceSystemClockSetter([&](Clock::time_point time) -> Error {
      std::lock_guard lock(mu);
      written.push_back(time);
      return c.fail ? Error::New("not permitted") : Error{};
    });
    auto service = New(port, 1h, true);
    Error started = service->Start(adapter::StartStage::kStart);
    (void)service->Close();
    ReplaceSystemClockSetter(std::move(previous));
    ASSERT_FALSE(started);
    std::lock_guard lock(mu);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NEAR(SecondsBetween(written[0], Clock::now()), 0, 0.05) << "the corrected time is written";
    if (c.offset_kept) {
      EXPECT_GT(service->Offset(), 1h);
    } else {
      EXPECT_EQ(service->Offset(), 0ns);
    }
    EXPECT_EQ(logger_->Starting(c.line).size(), 1u);
  }
}

// The core registers the service behind the TLS time source: TLS reads the
// uncorrected clock until the core has started and the corrected one after.
TEST_F(NtpServiceTest, TheCoresTlsTimeSourceFollowsTheService) {
  const uint16_t port = FreeUdpPort();
  Chrony chrony(port);
  ASSERT_TRUE(chrony.ready());
  testing::TestRegistries r;
  auto ctx = kellu::Context(ctx_, r.inbound, r.outbound, r.endpoint, r.dns, r.service);
  auto options = option::ReadConfigDocument(
      ctx, R"({"log": {"disabled": true}, "ntp": {"enabled": true, "server": "127.0.0.1", "server_port": )" +
               std::to_string(port) + R"(, "interval": "1h"}})");
  ASSERT_TRUE(options.ok()) << options.error().Text();
  kellu::SetNTPServiceConstructor(
      [logger = logger_](const Context& c, kellu::NTPClientOptions o) -> Result<std::shared_ptr<kellu::NTPService>> {
        auto service = Service::New(c, {o.dialer, logger, o.server, o.interval, o.write_to_system});
        if (!service) return service.error();
        return std::shared_ptr<kellu::NTPService>(*service);
      });
  kellu::Options o;
  o.options = std::move(options).value();
  o.context = ctx;
  auto core = kellu::New(std::move(o));
  kellu::SetNTPServiceConstructor({});
  ASSERT_TRUE(core.ok()) << core.error().Text();
  auto tls_now = tls::TimeFuncFromContext((*core)->Ctx());
  EXPECT_NEAR(SecondsBetween(tls_now(), Clock::now()), -duration<double>(kShift).count(), 0.05);
  ASSERT_FALSE((*core)->Start());
  EXPECT_NEAR(SecondsBetween(tls_now(), Clock::now()), 0, 0.05);
  EXPECT_EQ(logger_->Starting("updated time").size(), 1u);
  ASSERT_FALSE((*core)->Close());
}

}  // namespace
}  // namespace quorlane::ntp
