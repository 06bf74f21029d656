// The one connection a QUIC-based client shares among its requests: made
// at the first request by one dial at a time and made again after it
// failed or was dropped. A drop while a dial is under way discards what
// that dial makes and gives its waiters the cause. The state lives on the
// executor the first request came on; Get and Drop may be called from any.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/transport/quic/notifier.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::quic {

// Link: bool IsAlive() const, and void Abandon() that closes it.
template <class Link>
class SharedLink : public std::enable_shared_from_this<SharedLink<Link>> {
 public:
  using LinkPtr = std::shared_ptr<Link>;
  using Connect = std::function<network::Task<Result<LinkPtr>>(Context)>;

  explicit SharedLink(Connect connect) : connect_(std::move(connect)) {}
  ~SharedLink() {
    if (link_) link_->Abandon();
  }

  // The live link, connecting when there is none.
  network::Task<Result<LinkPtr>> Get(Context ctx) {
    auto self = this->shared_from_this();
    auto here = co_await boost::asio::this_coro::executor;
    co_return co_await On(Home(here), Current(std::move(ctx)));
  }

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
        self->link_->Abandon();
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
      if (link_ && link_->IsAlive()) co_return link_;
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
      (*link)->Abandon();  // dropped while it was being made
      co_return drop_cause_;
    }
    link_ = *link;
    co_return link_;
  }

  Connect connect_;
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
