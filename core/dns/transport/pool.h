// A pool of established connections to one DNS server. Shared mode keeps
// one connection that every caller uses at once (a connected UDP socket);
// ordered mode lends each connection to one caller at a time and keeps the
// idle ones oldest first. The pool never dials by itself: every acquire
// brings its dial function. A reset ends the current generation (closing
// its connections and waking every waiter); close ends the pool.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/common/context.h"
#include "core/common/context_asio.h"
#include "core/dns/signal.h"

namespace quorlane::dns {

// "use of closed network connection"; counts as a closed connection.
const Error& ErrConnClosed();

enum class ConnPoolMode { kShared = 0, kOrdered = 1 };

// Ends when the connection leaves the pool; `cause` says why.
struct ConnLife {
  Signal ended;
  Error cause;
};

template <typename C>
class ConnPool {
 public:
  struct Options {
    ConnPoolMode mode = ConnPoolMode::kShared;
    int max_inflight = 0;  // ordered mode: concurrent dials, 0 for no bound
    std::function<bool(const C&)> is_alive;
    std::function<void(const C&, const Error&)> close;
  };
  using DialFunc = std::function<network::Task<Result<C>>(Context)>;
  struct Lease {
    C conn;
    std::shared_ptr<ConnLife> life;  // shared mode
    bool first = false;              // shared: first user; ordered: dialled for this call
  };

  explicit ConnPool(Options options) : options_(std::move(options)), state_(NewGeneration()) {
    free_slots_ = options_.max_inflight;
  }

  network::Task<Result<Lease>> Acquire(Context ctx, DialFunc dial) {
    if (options_.mode == ConnPoolMode::kShared) co_return co_await AcquireShared(std::move(ctx), std::move(dial));
    co_return co_await AcquireOrdered(std::move(ctx), std::move(dial));
  }

  void Release(const C& conn, bool reuse) {
    std::unique_lock lock(mu_);
    if (closed_ || !state_->all.count(conn)) {
      lock.unlock();
      options_.close(conn, ErrConnClosed());
      return;
    }
    if (!reuse || !options_.is_alive(conn)) {
      Remove(*state_, conn, ErrConnClosed());
      lock.unlock();
      options_.close(conn, ErrConnClosed());
      return;
    }
    if (options_.mode == ConnPoolMode::kOrdered &&
        std::find(state_->idle.begin(), state_->idle.end(), conn) == state_->idle.end())
      state_->idle.push_back(conn);
  }

  void Invalidate(const C& conn, const Error& cause) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      options_.close(conn, cause);
      return;
    }
    if (!state_->all.count(conn)) return;  // an earlier generation already closed it
    Remove(*state_, conn, cause);
    lock.unlock();
    options_.close(conn, cause);
  }

  // Closes the idle connections of an ordered pool; lent ones stay.
  void CloseIdle() {
    std::deque<C> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      idle.swap(state_->idle);
      for (const C& conn : idle) state_->all.erase(conn);
    }
    for (const C& conn : idle) options_.close(conn, ErrConnClosed());
  }

  void Reset() {
    std::shared_ptr<Generation> old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      old = std::exchange(state_, NewGeneration());
    }
    End(old, ErrConnClosed());
  }

  Error Close() {
    std::shared_ptr<Generation> old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      old = std::exchange(state_, nullptr);
    }
    End(old, ErrConnClosed());
    return {};
  }

 private:
  struct Connect {
    Signal done;
    Error err;
  };
  struct Generation {
    Context ctx;
    Context::CancelFunc cancel;
    Error cause;
    std::set<C> all;
    std::deque<C> idle;
    C shared{};
    bool has_shared = false;
    bool claimed = false;
    std::shared_ptr<ConnLife> shared_life;
    std::shared_ptr<Connect> connecting;
  };

  static std::shared_ptr<Generation> NewGeneration() {
    auto g = std::make_shared<Generation>();
    std::tie(g->ctx, g->cancel) = Context::Background().WithCancel();
    return g;
  }

  // Under the lock; never closes.
  void Remove(Generation& g, const C& conn, const Error& cause) {
    g.all.erase(conn);
    if (auto it = std::find(g.idle.begin(), g.idle.end(), conn); it != g.idle.end()) g.idle.erase(it);
    if (g.has_shared && g.shared == conn) {
      g.shared = C{};
      g.has_shared = false;
      g.claimed = false;
      if (g.shared_life) {
        g.shared_life->cause = cause;
        g.shared_life->ended.Set();
        g.shared_life.reset();
      }
    }
  }

  void End(const std::shared_ptr<Generation>& g, const Error& cause) {
    std::set<C> all;
    std::shared_ptr<ConnLife> life;
    {
      std::lock_guard lock(mu_);
      g->cause = cause;
      all.swap(g->all);
      life = std::exchange(g->shared_life, nullptr);
      g->has_shared = false;
      g->shared = C{};
      g->idle.clear();
    }
    g->cancel();
    if (life) {
      life->cause = cause;
      life->ended.Set();
    }
    for (const C& conn : all) options_.close(conn, cause);
    std::deque<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(mu_);
      waiters.swap(slot_waiters_);
    }
    for (auto& w : waiters) w->Set();
  }

  // Dials with a context that also ends with the generation.
  network::Task<Result<C>> DialIn(const Context& ctx, const std::shared_ptr<Generation>& g, const DialFunc& dial) {
    auto [dial_ctx, cancel] = ctx.WithCancel();
    auto reg = g->ctx.OnDone(cancel);
    auto conn = co_await dial(dial_ctx);
    reg.Release();
    const bool overtaken = g->ctx.Done();
    cancel();
    if (overtaken) {
      if (conn) options_.close(*conn, ErrConnClosed());
      co_return ErrConnClosed();
    }
    co_return conn;
  }

  // Under `lock`: the live shared connection, claimed; a dead one is
  // removed and closed (after unlocking) and nothing is returned.
  std::optional<Lease> ClaimShared(Generation& g, std::unique_lock<std::mutex>& lock) {
    if (options_.is_alive(g.shared)) {
      Lease lease{g.shared, g.shared_life, !g.claimed};
      g.claimed = true;
      return lease;
    }
    C dead = g.shared;
    Remove(g, dead, ErrConnClosed());
    lock.unlock();
    options_.close(dead, ErrConnClosed());
    return std::nullopt;
  }

  network::Task<Result<Lease>> AcquireShared(Context ctx, DialFunc dial) {
    using namespace boost::asio::experimental::awaitable_operators;
    while (true) {
      std::shared_ptr<Generation> g;
      std::shared_ptr<Connect> connect;
      bool starter = false;
      {
        std::unique_lock lock(mu_);
        if (closed_) co_return ErrConnClosed();
        g = state_;
        if (g->has_shared) {
          if (auto lease = ClaimShared(*g, lock)) co_return std::move(*lease);
          continue;
        }
        if (!g->connecting) {
          g->connecting = std::make_shared<Connect>();
          starter = true;
        }
        connect = g->connecting;
      }
      if (starter) {
        auto conn = co_await DialIn(ctx, g, dial);
        {
          std::unique_lock lock(mu_);
          g->connecting.reset();
          if (!conn) {
            connect->err = conn.error();
          } else if (closed_ || state_ != g) {
            connect->err = ErrConnClosed();
            lock.unlock();
            options_.close(*conn, ErrConnClosed());
          } else {
            g->shared = *conn;
            g->has_shared = true;
            g->claimed = false;
            g->shared_life = std::make_shared<ConnLife>();
            g->all.insert(*conn);
          }
        }
        connect->done.Set();
        if (connect->err) {
          if (ctx.Err()) co_return ctx.Err();
          co_return connect->err;
        }
      } else {
        co_await (connect->done.Wait() || WaitDone(ctx) || WaitDone(g->ctx));
        if (Error err = ctx.Err()) co_return err;
        if (!connect->done.IsSet()) {
          std::lock_guard lock(mu_);
          if (closed_) co_return ErrConnClosed();
          continue;  // the generation ended: try the new one
        }
      }
      std::unique_lock lock(mu_);
      if (connect->err) continue;  // a waiter whose starter failed dials itself
      if (closed_ || state_ != g) co_return ErrConnClosed();
      if (g->has_shared)
        if (auto lease = ClaimShared(*g, lock)) co_return std::move(*lease);
    }
  }

  network::Task<Result<Lease>> AcquireOrdered(Context ctx, DialFunc dial) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::shared_ptr<Generation> g;
    while (true) {
      std::unique_lock lock(mu_);
      if (closed_) co_return ErrConnClosed();
      g = state_;
      if (g->idle.empty()) break;
      C conn = g->idle.front();
      g->idle.pop_front();
      if (options_.is_alive(conn)) co_return Lease{conn, nullptr, false};
      g->all.erase(conn);
      lock.unlock();
      options_.close(conn, ErrConnClosed());
    }
    // A dial slot, held for the dial only.
    bool slot = false;
    if (options_.max_inflight > 0) {
      std::shared_ptr<Signal> wait;
      {
        std::lock_guard lock(mu_);
        if (free_slots_ > 0) {
          --free_slots_;
          slot = true;
        } else {
          wait = std::make_shared<Signal>();
          slot_waiters_.push_back(wait);
        }
      }
      if (wait) {
        co_await (wait->Wait() || WaitDone(ctx) || WaitDone(g->ctx));
        std::lock_guard lock(mu_);
        if (auto it = std::find(slot_waiters_.begin(), slot_waiters_.end(), wait); it != slot_waiters_.end())
          slot_waiters_.erase(it);
        slot = wait->IsSet() && !g->ctx.Done();
        if (!slot) {
          if (wait->IsSet()) GiveSlotLocked();
          if (Error err = ctx.Err()) co_return err;
          co_return ErrConnClosed();
        }
      }
    }
    auto conn = co_await DialIn(ctx, g, dial);
    if (slot) {
      std::lock_guard lock(mu_);
      GiveSlotLocked();
    }
    if (!conn) co_return conn.error();
    std::unique_lock lock(mu_);
    if (closed_ || state_ != g) {
      lock.unlock();
      options_.close(*conn, ErrConnClosed());
      co_return ErrConnClosed();
    }
    g->all.insert(*conn);
    co_return Lease{*conn, nullptr, true};
  }

  // Hands a freed slot to the oldest waiter, else back to the count.
  void GiveSlotLocked() {
    while (!slot_waiters_.empty()) {
      auto w = slot_waiters_.front();
      slot_waiters_.pop_front();
      if (!w->IsSet()) {
        w->Set();
        return;
      }
    }
    ++free_slots_;
  }

  Options options_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Generation> state_;
  int free_slots_ = 0;
  std::deque<std::shared_ptr<Signal>> slot_waiters_;
};

}  // namespace quorlane::dns
