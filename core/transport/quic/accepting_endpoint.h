// A server's endpoint and the tasks it runs: started once on a packet
// socket, it accepts connections and hands each to `serve` in a task of
// its own, until Close. When accepting ends, "listener closed" (or the
// server's own text) is logged with the cause (at debug for a close, at
// error otherwise).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/task_group.h"
#include "core/transport/quic/endpoint.h"

namespace quorlane::quic {

class AcceptingEndpoint {
 public:
  using Serve = std::function<network::Task<void>(ConnectionPtr)>;
  // `closed_text` leads the line logged when accepting ends.
  AcceptingEndpoint(Context ctx, log::ContextLoggerPtr logger, std::string closed_text = "listener closed")
      : ctx_(std::move(ctx)), logger_(std::move(logger)), closed_text_(std::move(closed_text)) {}
  ~AcceptingEndpoint() { (void)Close(); }

  // A connection whose task is stopped is closed with `abort_code`.
  Error Start(network::PacketConnPtr socket, Config config, ServerTLS tls, Serve serve, uint64_t abort_code);
  Error Close();
  // Where the server's other tasks run, stopped by Close too.
  network::TaskGroup& tasks() { return tasks_; }

 private:
  network::Task<void> AcceptLoop(EndpointPtr endpoint, Serve serve, uint64_t abort_code);

  Context ctx_;
  log::ContextLoggerPtr logger_;
  std::string closed_text_;
  std::mutex mu_;
  EndpointPtr endpoint_;
  bool closed_ = false;
  network::TaskGroup tasks_;
};

// Ends of a connection or endpoint that are no fault: a close, a
// cancellation, a peer's normal close, an idle time-out.
bool QuietEnd(const Error& err);

}  // namespace quorlane::quic
