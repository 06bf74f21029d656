// The AnyTLS client: a pool of sessions over outer TLS connections. A
// stream takes the newest idle session (or a new one) for itself; when it
// closes the session goes back to the pool, and a sweep every check
// interval closes sessions idle for longer than the time-out, newest
// first, keeping the first "min_idle_session" of them.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/common/context.h"
#include "core/adapter/registries.h"
#include "core/common/log/logger.h"
#include "core/common/network/task_group.h"
#include "core/protocol/anytls/wire/session.h"

namespace quorlane::anytls {

struct ClientOptions {
  std::string password;
  std::chrono::nanoseconds check_interval{std::chrono::seconds(30)};
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(30)};
  int64_t min_idle = 0;
  // Opens a new outer (TLS) connection to the server.
  std::function<network::Task<Result<network::ConnPtr>>(Context)> dial_out;
  adapter::LoggerPtr logger;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions options);
  // Starts the sweeping task on `executor`.
  void Start(const network::Executor& executor);
  // A proxy stream to `destination`; the destination goes out with the
  // stream's opening.
  network::Task<Result<network::ConnPtr>> CreateStream(Context ctx, network::Socksaddr destination);
  // One sweep as of `now`.
  void Sweep(std::chrono::steady_clock::time_point now);
  // Closes every session and ends the sweeping task.
  void Close();

  // The scheme new sessions are shaped by: the default until the server
  // pushes its own.
  PaddingSchemePtr Scheme();
  size_t IdleSessions();
  // The sequence numbers of the idle sessions, oldest first.
  std::vector<uint64_t> IdleSequence();

 private:
  struct Idle {
    uint64_t seq = 0;
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point since;
  };
  void ReturnIdle(uint64_t seq, const std::shared_ptr<Session>& session);
  void AdoptScheme(std::string_view text);
  network::Task<void> SweepLoop(std::shared_ptr<boost::asio::steady_timer> timer);

  ClientOptions options_;
  PasswordHash hash_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_seq_ = 1;
  PaddingSchemePtr scheme_;
  std::vector<Idle> idle_;  // oldest session (lowest seq) first
  std::vector<std::weak_ptr<Session>> live_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  network::TaskGroup tasks_;
};

}  // namespace quorlane::anytls
