/*
 * Runs one coroutine that asks an NTP server for the time, turns the reply into a clock offset and
 * sleeps until the next round. Start spawns Loop and waits for its first round; a round goes
 * through Update, which dials, Exchange, which finds the reply to its request, and Apply, which
 * stores the offset or sets the machine's clock. Now reads the offset as an atomic, without the
 * mutex, which guards the flags and the current connection. Close cancels the context and waits
 * for the coroutine.
 */
#include "core/ntp/service.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/context_asio.h"
#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/ntp/system_clock.h"

namespace quorlane::ntp {
namespace {

// Room for a reply with extension fields or a MAC; only the first 48
// bytes are read.
constexpr size_t kReadBuffer = 512;

std::string Millis(std::chrono::nanoseconds d) { return fmt::format("{:.1f}ms", double(d.count()) / 1e6); }

std::string Wait(std::chrono::nanoseconds d) {
  // Ten seconds read as "10s"; 1.5 seconds are no whole number and give "1500ms".
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds(0))
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(const Context& ctx, Options options) {
  if (!options.server.IsValid() || (options.server.IsFqdn() && options.server.Fqdn().empty()))
    return Error::New("missing NTP server");
  if (options.server.Port() == 0) options.server = options.server.WithPort(kDefaultPort);
  if (options.interval <= std::chrono::nanoseconds(0)) options.interval = kDefaultInterval;
  return std::shared_ptr<Service>(new Service(ctx, std::move(options)));
}

Service::Service(const Context& ctx, Options options)
    : options_(std::move(options)), executor_(network::IoPoolFromContext(ctx).Next()) {
  if (auto clock = service::FromContext<LocalClock>(ctx); clock && clock->now) local_now_ = clock->now;
  std::tie(ctx_, cancel_) = ctx.WithCancel();
}

Service::~Service() { (void)Close(); }

Clock::time_point Service::LocalNow() const { return local_now_ ? local_now_() : Clock::now(); }

Clock::time_point Service::Now() const {
  return LocalNow() + std::chrono::duration_cast<Clock::duration>(Offset());
}

quorlane::Error Service::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  std::unique_lock lock(mu_);
  if (closed_ || started_) return {};
  started_ = true;
  tasks_.Spawn(executor_, Loop(), [this] {
    // Closed outside the lock: the exchange it ends takes the lock again.
    network::ConnPtr conn;
    {
      std::lock_guard hold(mu_);
      conn = current_;
    }
    if (conn) (void)conn->Close();
  });
  // wait_for gives up the lock while it sleeps, which Update and FirstDone need. The extra 500ms
  // give a round that runs into the 5s read deadline time to end and log its error first.
  first_cv_.wait_for(lock, kQueryTimeout + std::chrono::milliseconds(500), [this] { return first_done_ || closed_; });
  return {};
}

quorlane::Error Service::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set under the lock before the tasks are stopped: a dial that finishes later sees it in
    // Update and closes its new connection, which the stop callback could not have found in
    // current_.
    closed_ = true;
  }
  // The lock must not be held from here on: the coroutine takes it in Update and FirstDone, so
  // waiting for it would not end.
  first_cv_.notify_all();
  cancel_();
  tasks_.StopAll();
  (void)tasks_.Wait();
  return {};
}

void Service::FirstDone() {
  {
    std::lock_guard lock(mu_);
    first_done_ = true;
  }
  first_cv_.notify_all();
}

network::Task<void> Service::Loop() {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(executor_);
  for (;;) {
    quorlane::Error err = co_await Update();
    if (ctx_.Done()) {
      FirstDone();
      co_return;
    }
    std::chrono::nanoseconds wait = options_.interval;
    if (err) {
      // With the default 30 minutes a failure is retried after 10s; with an interval of 4s, after
      // 4s.
      wait = std::min<std::chrono::nanoseconds>(options_.interval, kRetryDelay);
      options_.logger->Error("update time from ", options_.server.String(), ": ", err, "; trying again in ", Wait(wait));
    }
    // Called after a failure too, so Start is released by the end of the first round, whatever its
    // outcome.
    FirstDone();
    timer.expires_after(wait);
    // as_tuple hands over a timer error as a value instead of throwing. Index 0 means the timer
    // finished first, 1 that the context ended.
    auto which = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || WaitDone(ctx_));
    if (which.index() != 0 || ctx_.Done()) co_return;
  }
}

network::Task<quorlane::Error> Service::Update() {
  auto dialed = co_await options_.dialer->DialContext(ctx_, "udp", options_.server);
  if (!dialed) co_return dialed.error();
  network::ConnPtr conn = *dialed;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)conn->Close();
      co_return ErrCanceled();
    }
    current_ = conn;
  }
  quorlane::Error err = co_await Exchange(*conn);
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  (void)conn->Close();
  co_return err;
}

network::Task<quorlane::Error> Service::Exchange(network::Conn& conn) {
  Timestamp nonce = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce);
  const auto request = Request(nonce);
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + kQueryTimeout);
  // Taken right before the write, as `received` is right after the read, to keep local delay out
  // of the measurement. Both use the uncorrected clock, so a new offset replaces the old one
  // instead of adding to it.
  const Clock::time_point sent = LocalNow();
  if (quorlane::Error err = co_await conn.Write(request)) co_return Wrap("send NTP request", err);
  // Datagrams that are no answer to this request (a late reply to an
  // earlier one, garbage) are skipped until the deadline; the last one's
  // fault is reported if nothing better comes.
  std::array<std::byte, kReadBuffer> buffer;
  quorlane::Error skipped;
  for (;;) {
    auto n = co_await conn.Read(buffer);
    if (!n) co_return skipped ? skipped : Wrap("read NTP reply", n.error());
    const Clock::time_point received = LocalNow();
    auto reply = ParseReply(std::span<const std::byte>(buffer.data(), *n), nonce);
    if (!reply) {
      skipped = reply.error();
      continue;
    }
    Apply(Measure(*reply, sent, received));
    co_return quorlane::Error{};
  }
}

void Service::Apply(const Sample& sample) {
  // If setting the clock fails, the offset is stored below instead, so Now is still corrected.
  // After success it has to be zero: a clock 250ms behind that was moved forward would otherwise
  // read 250ms ahead in Now.
  if (options_.write_to_system) {
    const Clock::time_point corrected = LocalNow() + std::chrono::duration_cast<Clock::duration>(sample.offset);
    if (quorlane::Error err = SetSystemClock(corrected)) {
      options_.logger->Warn("write time to system: ", err);
    } else {
      // The machine's clock carries the correction now.
      offset_.store(0);
      options_.logger->Info("wrote time to system: offset ", Millis(sample.offset), ", delay ", Millis(sample.delay));
      return;
    }
  }
  offset_.store(sample.offset.count());
  options_.logger->Info("updated time: offset ", Millis(sample.offset), ", delay ", Millis(sample.delay));
}

}  // namespace quorlane::ntp
