// The process's one lwIP instance and the I/O thread that runs it. lwIP is
// used without threads of its own (its raw interface), so every call into
// it happens on that thread. The thread is chosen by the first user and
// kept while any user holds a lease; lwIP is initialised once.
#pragma once

#include <memory>

#include "core/common/network/conn.h"

namespace quorlane::tun {

class LwipLease {
 public:
  // `candidate`: the thread to run lwIP on when no one runs it yet.
  static std::shared_ptr<LwipLease> Acquire(const network::Executor& candidate);
  ~LwipLease();
  LwipLease(const LwipLease&) = delete;
  LwipLease& operator=(const LwipLease&) = delete;

  const network::Executor& GetExecutor() const { return executor_; }

 private:
  explicit LwipLease(network::Executor executor) : executor_(std::move(executor)) {}
  network::Executor executor_;
};

}  // namespace quorlane::tun
