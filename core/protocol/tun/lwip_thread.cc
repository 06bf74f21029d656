/*
 * Users are counted under one mutex: the Acquire that finds the count at zero stores its candidate
 * as the executor, and later ones get a lease on that stored executor whatever candidate they
 * bring.
 */
#include "core/protocol/tun/lwip_thread.h"

#include <mutex>

#include "core/protocol/tun/lwip_headers.h"

namespace quorlane::tun {
namespace {

struct LwipThreadState {
  std::mutex mu;
  int users = 0;
  bool initialised = false;
  network::Executor executor;
};

LwipThreadState& LwipState() {
  static LwipThreadState* state = new LwipThreadState;  // outlives every user
  return *state;
}

}  // namespace

std::shared_ptr<LwipLease> LwipLease::Acquire(const network::Executor& candidate) {
  auto& state = LwipState();
  std::lock_guard lock(state.mu);
  // Once the last lease is gone, the next Acquire may pick a different thread, without
  // initialising lwIP again.
  if (state.users == 0) state.executor = candidate;
  if (!state.initialised) {
    // No thread runs lwIP yet, so this one may.
    lwip_init();
    state.initialised = true;
  }
  ++state.users;
  return std::shared_ptr<LwipLease>(new LwipLease(state.executor));
}

LwipLease::~LwipLease() {
  auto& state = LwipState();
  std::lock_guard lock(state.mu);
  --state.users;
}

}  // namespace quorlane::tun
