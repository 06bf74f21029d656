// The NTP time service: an SNTP client that asks one server for the time
// over the "ntp" section's dialer, once at start and then every "interval",
// and keeps the offset between the server's clock and the local one. Its
// Now() is the corrected time that TLS and the other time-sensitive parts
// read through the core's time-service wrapper. With "write_to_system" the
// corrected time is written to the machine's clock instead (system_clock.h).
// A failed exchange is logged and tried again after a shorter wait; the
// offset of the last good one stays in force meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/adapter/registries.h"
#include "core/adapter/time_service.h"
#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/network/task_group.h"
#include "core/common/ntp/packet.h"

namespace quorlane::ntp {

struct Options {
  network::DialerPtr dialer;
  adapter::LoggerPtr logger;
  network::Socksaddr server;  // port 0 means 123
  std::chrono::nanoseconds interval{0};  // 0 means 30 minutes
  bool write_to_system = false;
};

// The local clock the offset corrects: the system clock, unless the
// context's registry holds one of these (tests run a shifted clock).
struct LocalClock {
  std::function<Clock::time_point()> now;
};

inline constexpr std::chrono::minutes kDefaultInterval{30};
// How long one exchange may take, and how long Start waits for the first.
inline constexpr std::chrono::seconds kQueryTimeout{5};
// The wait before a failed exchange is tried again (the interval, if shorter).
inline constexpr std::chrono::seconds kRetryDelay{10};

class Service final : public adapter::NTPService {
 public:
  // Fails with "missing NTP server" when no server is named.
  static Result<std::shared_ptr<Service>> New(const Context& ctx, Options options);
  ~Service() override;

  // At the "start" stage: begins the exchanges and waits, at most
  // kQueryTimeout, for the first one, so that what starts after it sees
  // corrected time. A failed first exchange does not fail the start.
  quorlane::Error Start(adapter::StartStage stage) override;
  quorlane::Error Close() override;
  Clock::time_point Now() const override;

  // The offset in force: zero before the first good exchange and after the
  // machine's clock was set.
  std::chrono::nanoseconds Offset() const { return std::chrono::nanoseconds(offset_.load()); }

 private:
  Service(const Context& ctx, Options options);
  Clock::time_point LocalNow() const;
  network::Task<void> Loop();
  // One exchange: dials, then asks over the connection.
  network::Task<quorlane::Error> Update();
  network::Task<quorlane::Error> Exchange(network::Conn& conn);
  void Apply(const Sample& sample);
  void FirstDone();

  Options options_;
  std::function<Clock::time_point()> local_now_;
  network::Executor executor_;
  Context ctx_;
  std::function<void()> cancel_;
  network::TaskGroup tasks_;
  std::atomic<int64_t> offset_{0};

  std::mutex mu_;
  std::condition_variable first_cv_;
  bool first_done_ = false;
  bool started_ = false;
  bool closed_ = false;
  network::ConnPtr current_;  // the exchange's socket, closed by Close
};

}  // namespace quorlane::ntp
