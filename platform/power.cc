/*
 * Turns logind's PrepareForSleep signal on the system bus into suspend and resume events.
 * NewPowerListener opens the bus, Start subscribes and schedules Process, and Process drains the
 * bus, which calls OnSignal and through it the callback, then waits with Asio for more input. mu_
 * guards descriptor_ and closed_. A pending wait holds a shared_ptr to the listener, so the
 * listener stays alive until Close cancels that wait.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <optional>

#include "core/common/network/io_pool.h"
#include "platform/systemd.h"

namespace corvane::platform {

using quorlane::Error;
using quorlane::route::PowerEvent;
using quorlane::route::PowerListener;

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// sd-bus returns failures as negative errno values, so -ENOENT is passed on as ENOENT.
Error BusError(const char* what, int r) { return quorlane::SysError(what, -r); }

class LogindPowerListener final : public PowerListener, public std::enable_shared_from_this<LogindPowerListener> {
 public:
  LogindPowerListener(const Systemd& sd, quorlane::network::Executor executor, Callback callback, sd_bus* bus)
      : sd_(sd), executor_(std::move(executor)), callback_(std::move(callback)), bus_(bus) {}
  ~LogindPowerListener() override {
    // Dropping the slot ends the match, whose handler holds a plain `this`; the bus reference
    // taken over in the constructor goes after it.
    if (slot_) sd_.sd_bus_slot_unref(slot_);
    if (bus_) sd_.sd_bus_flush_close_unref(bus_);
  }

  Error Start() override {
    int r =
        sd_.sd_bus_match_signal(bus_, &slot_, kLogin, kLoginPath, kLoginManager, "PrepareForSleep", &OnSignal, this);
    if (r < 0) return BusError("subscribe to PrepareForSleep", r);
    // stream_descriptor closes the descriptor it is given and the bus closes its own, so Asio gets
    // a duplicate.
    int fd = ::fcntl(sd_.sd_bus_get_fd(bus_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return quorlane::SysError("dup", errno);
    {
      std::lock_guard lock(mu_);
      descriptor_.emplace(executor_, fd);
    }
    // Process runs once before any wait: messages that sd-bus already read while subscribing sit
    // in its queue and would not make the descriptor readable. The lock above is released first
    // because Process takes it too.
    quorlane::network::RunOnThreadOf(executor_, [self = shared_from_this()] { self->Process(); });
    return {};
  }

  Error Close() override {
    // The bus is only touched on its thread; this returns once it let go.
    quorlane::network::RunOnThreadOf(executor_, [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      // Closing the descriptor cancels a pending wait; the flag stops a Process call that was
      // already queued.
      self->closed_ = true;
      if (self->descriptor_) {
        boost::system::error_code ec;
        self->descriptor_->close(ec);
      }
    });
    return {};
  }

 private:
  // Handles what the bus holds, then waits for more.
  void Process() {
    std::lock_guard lock(mu_);
    if (closed_ || !descriptor_) return;
    // A positive result means there may be more to handle. Stopping earlier could leave queued
    // messages unnoticed until new bytes arrive.
    while (sd_.sd_bus_process(bus_, nullptr) > 0) {
    }
    // One wait gives one notification, so Process arms it anew each time. After an error or
    // cancellation it is not armed again, and the captured reference goes.
    descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (!ec) self->Process();
                            });
  }

  static int OnSignal(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindPowerListener*>(data);
    // sd-bus writes a "b" argument as an int, so a bool here would be too small.
    int sleeping = 0;
    if (self->sd_.sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    // The signal carries true before sleep and false after waking. The callback runs inside
    // sd_bus_process, while Process holds mu_.
    if (self->callback_) self->callback_(sleeping ? PowerEvent::kSuspend : PowerEvent::kAutomaticResume);
    return 0;
  }

  const Systemd& sd_;
  quorlane::network::Executor executor_;
  Callback callback_;
  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  std::mutex mu_;
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  bool closed_ = false;
};

}  // namespace

quorlane::Result<std::shared_ptr<PowerListener>> NewPowerListener(quorlane::network::Executor executor,
                                                                  PowerListener::Callback callback) {
  // Without a bus socket the library is not loaded just to learn so.
  if (!SystemBusMayExist()) return BusError("open system bus", -ENOENT);
  std::string why;
  const Systemd* sd = LoadSystemd(&why);
  if (!sd) return Error::New("open system bus: " + why);
  sd_bus* bus = nullptr;
  if (int r = sd->sd_bus_open_system(&bus); r < 0) return BusError("open system bus", r);
  // From here the listener owns the bus reference and releases it in its destructor.
  return std::shared_ptr<PowerListener>(
      std::make_shared<LogindPowerListener>(*sd, std::move(executor), std::move(callback), bus));
}

void InstallPowerListener() { quorlane::route::SetPowerListenerConstructor(NewPowerListener); }

}  // namespace corvane::platform
