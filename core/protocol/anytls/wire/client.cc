/*
 * Keeps a pool of sessions to one server and opens proxy streams on them. CreateStream takes the
 * newest idle session or dials a new one, and a session's idle hook puts it back through
 * ReturnIdle. A timer task calls Sweep to close sessions that have been idle too long. The mutex
 * guards the idle list, the live list, the current padding scheme and the closed flag; it is
 * released before sessions are opened or closed, because their hooks take it too. Close sets the
 * flag once, and the pool then refuses new streams and returned sessions.
 */
#include "core/protocol/anytls/wire/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/socks/address.h"

namespace quorlane::anytls {

Client::Client(ClientOptions options)
    : options_(std::move(options)), hash_(HashPassword(options_.password)), scheme_(PaddingScheme::Default()) {}

void Client::Start(const network::Executor& executor) {
  // With no positive interval there is no sweep, and idle sessions stay until they are reused or
  // the pool closes.
  if (options_.check_interval <= std::chrono::nanoseconds(0)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    timer_ = timer;
  }
  // The stop callback cancels the timer, which completes the pending wait with an error and so
  // ends SweepLoop.
  tasks_.Spawn(executor, SweepLoop(timer), [timer] { timer->cancel(); });
}

network::Task<void> Client::SweepLoop(std::shared_ptr<boost::asio::steady_timer> timer) {
  std::weak_ptr<Client> weak = weak_from_this();
  for (;;) {
    timer->expires_after(options_.check_interval);
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    // The loop holds just a weak pointer between ticks, so it does not keep an abandoned Client
    // alive. The lock pins the Client for one sweep.
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    // Sweep takes mu_ itself and the mutex is not recursive, so the scope above must end first.
    Sweep(std::chrono::steady_clock::now());
  }
}

PaddingSchemePtr Client::Scheme() {
  std::lock_guard lock(mu_);
  return scheme_;
}

size_t Client::IdleSessions() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::vector<uint64_t> Client::IdleSequence() {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (const Idle& i : idle_) out.push_back(i.seq);
  return out;
}

void Client::AdoptScheme(std::string_view text) {
  // Parsing happens outside the lock, and a refused text leaves the current scheme in place.
  auto scheme = PaddingScheme::Parse(text);
  if (!scheme) {
    if (options_.logger) options_.logger->Warn("anytls: the server's padding scheme is refused: ", scheme.error());
    return;
  }
  std::lock_guard lock(mu_);
  scheme_ = std::move(*scheme);
}

void Client::ReturnIdle(uint64_t seq, const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // A session listed twice could be handed to two streams at once, so a repeated report is
  // ignored.
  for (const Idle& i : idle_)
    if (i.seq == seq) return;
  Idle entry{seq, session, std::chrono::steady_clock::now()};
  // Order follows the sequence number, not the time of return: with 1 and 4 idle, a returning 3
  // goes between them. CreateStream relies on this when it takes the back entry as the newest.
  auto at = std::upper_bound(idle_.begin(), idle_.end(), seq, [](uint64_t s, const Idle& i) { return s < i.seq; });
  idle_.insert(at, std::move(entry));
}

network::Task<Result<network::ConnPtr>> Client::CreateStream(Context ctx, network::Socksaddr destination) {
  std::array<std::byte, socks::kMaxAddressLength> head;
  size_t head_length = socks::AddressLength(destination);
  if (head_length == 0) co_return network::ErrInvalidArgument();
  socks::PutAddress(head.data(), destination);
  // The request is a view into head, which lives in the coroutine frame and so stays valid across
  // the dial below.
  auto request = std::span<const std::byte>(head).first(head_length);
  // The newest idle session first; one closed meanwhile is dropped.
  for (;;) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return ErrClosed();
      if (idle_.empty()) break;
      session = std::move(idle_.back().session);
      idle_.pop_back();
    }
    auto stream = session->Open(request);
    if (stream) co_return network::ConnPtr(std::move(*stream));
  }
  auto conn = co_await options_.dial_out(ctx);
  if (!conn) co_return conn.error();
  uint64_t seq;
  PaddingSchemePtr scheme;
  {
    // Close may have run during the dial. This connection is not yet in the live list, so Close
    // could not reach it and it is closed here.
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)(*conn)->Close();
      co_return ErrClosed();
    }
    seq = next_seq_++;
    scheme = scheme_;
  }
  Session::ClientHooks hooks;
  // The hooks hold weak pointers, because the pool owns idle sessions and a session owns its
  // hooks. Strong ones would form a cycle that is never freed.
  std::weak_ptr<Client> weak = weak_from_this();
  hooks.on_padding_scheme = [weak](std::string_view text) {
    if (auto self = weak.lock()) self->AdoptScheme(text);
  };
  // The session is created with empty hooks because on_idle needs a pointer to it. The real hooks
  // go in before Open and Start.
  auto session = Session::Client(std::move(*conn), hash_, std::move(scheme), options_.logger, {});
  std::weak_ptr<Session> weak_session = session;
  hooks.on_idle = [weak, weak_session, seq] {
    auto self = weak.lock();
    auto session = weak_session.lock();
    if (self && session) self->ReturnIdle(seq, session);
  };
  session->SetHooks(std::move(hooks));
  auto stream = session->Open(request);
  session->Start();
  {
    std::lock_guard lock(mu_);
    // Pruning expired entries on each new session keeps the list from growing with every session
    // ever made.
    std::erase_if(live_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    live_.push_back(session);
  }
  if (!stream) co_return stream.error();
  co_return network::ConnPtr(std::move(*stream));
}

void Client::Sweep(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mu_);
    // Newest first: the first min_idle stay whatever their age.
    int64_t kept = 0;
    for (auto it = idle_.rbegin(); it != idle_.rend();) {
      if (kept < options_.min_idle) {
        ++kept;
        ++it;
        continue;
      }
      // The comparison is strict, so a session idle for exactly the time-out stays.
      if (now - it->since > options_.idle_timeout) {
        expired.push_back(std::move(it->session));
        // The base of the next reverse iterator points at the current element. Erasing it gives
        // the position from which the walk goes on to the next older entry, so with 1, 2, 3 idle,
        // all too old, and one to keep, 3 stays and 2, then 1 are removed.
        it = std::reverse_iterator(idle_.erase(std::next(it).base()));
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) s->Close();
}

void Client::Close() {
  std::vector<std::weak_ptr<Session>> live;
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle_.clear();
    live.swap(live_);
  }
  for (auto& weak : live)
    if (auto s = weak.lock()) s->Close();
  tasks_.StopAll();
  (void)tasks_.Wait();
}

}  // namespace quorlane::anytls
