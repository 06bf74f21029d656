// The one connection a client of a protocol over QUIC shares among its
// streams and flows: made at the first request by one dial at a time (the
// others wait for it), made again once it has ended or was dropped. A drop
// during a dial discards what the dial makes and gives its waiters the
// cause. `Link` is the protocol's state of a connection, with its `conn`.
// The state lives on the executor of the first request.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/transport/quic/connection.h"
#include "core/transport/quic/notifier.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::quic {

template <typename Link>
class SharedConnection : public std::enable_shared_from_this<SharedConnection<Link>> {
 public:
  using LinkPtr = std::shared_ptr<Link>;
  using ConnectFunc = std::function<network::Task<Result<LinkPtr>>(Context)>;

  // `close_code` closes a connection that is dropped or discarded.
  SharedConnection(ConnectFunc connect, uint64_t close_code) : connect_(std::move(connect)), code_(close_code) {}
  ~SharedConnection() {
    if (link_) link_->conn->CloseWithError(code_, "");
  }

  // The live connection, made when there is none.
  network::Task<Result<LinkPtr>> Get(Context ctx) {
    auto self = this->shared_from_this();
    auto here = co_await boost::asio::this_coro::executor;
    co_return co_await On(Home(here), Current(std::move(ctx)));
  }
  // Drops the current connection with `cause` (any thread).
  void Drop(Error cause) {
    std::optional<network::Executor> ex;
    {
      std::lock_guard lock(mu_);
      ex = ex_;
    }
    if (!ex) return;
    boost::asio::post(*ex, [self = this->shared_from_this(), cause] {
      ++self->generation_;
      self->drop_cause_ = cause;
      if (self->link_) {
        self->link_->conn->CloseWithError(self->code_, "");
        self->link_.reset();
      }
    });
  }

 private:
  network::Executor Home(const network::Executor& here) {
    std::lock_guard lock(mu_);
    if (!ex_) ex_ = here;
    return *ex_;
  }
  network::Task<Result<LinkPtr>> Current(Context ctx) {
    auto self = this->shared_from_this();
    for (;;) {
      if (link_ && link_->conn->IsAlive()) co_return link_;
      if (!dialing_) break;
      co_await dialed_.Wait(network::kNoDeadline, &ctx);
      if (ctx.Done()) co_return ctx.Err();
    }
    dialing_ = true;
    uint64_t generation = generation_;
    auto link = co_await connect_(ctx);
    dialing_ = false;
    dialed_.Notify();
    if (!link) co_return link.error();
    if (generation != generation_) {
      // Dropped while it was being made.
      (*link)->conn->CloseWithError(code_, "");
      co_return drop_cause_;
    }
    link_ = *link;
    co_return link_;
  }

  ConnectFunc connect_;
  uint64_t code_;
  std::mutex mu_;
  std::optional<network::Executor> ex_;
  // On ex_:
  LinkPtr link_;
  bool dialing_ = false;
  uint64_t generation_ = 0;
  Error drop_cause_;
  Notifier dialed_;
};

}  // namespace quorlane::quic
