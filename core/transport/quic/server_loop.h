// The accepting side of a protocol server over QUIC: one endpoint on the
// inbound's socket whose connections each run the protocol's task in the
// server's task group. Close ends the endpoint, then every task of the
// group. When the accept loop ends it logs "listener closed" with the
// cause, at debug for a close and at error otherwise.
#pragma once

#include <functional>
#include <mutex>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/task_group.h"
#include "core/transport/quic/endpoint.h"

namespace quorlane::quic {

class ServerLoop {
 public:
  using ServeFunc = std::function<network::Task<void>(ConnectionPtr)>;

  ServerLoop(Context ctx, log::ContextLoggerPtr logger) : ctx_(std::move(ctx)), logger_(std::move(logger)) {}
  ~ServerLoop() { (void)Close(); }

  // Serves `socket`; a connection whose task Close ends is closed with
  // `close_code`. ErrClosed() once closed.
  Error Start(network::PacketConnPtr socket, Config config, ServerTLS tls, ServeFunc serve, uint64_t close_code);
  Error Close();
  // The group the protocol runs its other tasks in.
  network::TaskGroup& Tasks() { return tasks_; }

 private:
  network::Task<void> AcceptLoop(EndpointPtr endpoint, ServeFunc serve, uint64_t close_code);

  Context ctx_;
  log::ContextLoggerPtr logger_;
  std::mutex mu_;
  EndpointPtr endpoint_;
  bool closed_ = false;
  network::TaskGroup tasks_;
};

// A connection's or endpoint's end that is no failure: a close by either
// side, a cancellation or an idle time-out.
bool IsQuietEnd(const Error& err);

}  // namespace quorlane::quic
