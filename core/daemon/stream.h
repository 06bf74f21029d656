// The reply side of a server stream as the wrapper's streaming operations
// see it: send one message, and learn whether the call has ended. The gRPC
// service and in-process readers (the helper's log watch) implement it.
#pragma once

#include <chrono>
#include <functional>

#include "core/common/context.h"
#include "core/common/error.h"

namespace quorlane::daemon {

// How often a waiting stream that cannot signal its end (a gRPC call) looks
// at its own end and the wrapper's.
inline constexpr std::chrono::milliseconds kStreamPoll{50};

// The interval of a periodic stream; none or a negative one asked for
// means one second.
inline std::chrono::nanoseconds StreamInterval(std::chrono::nanoseconds asked) {
  return asked.count() <= 0 ? std::chrono::seconds(1) : asked;
}

class StreamBase {
 public:
  virtual ~StreamBase() = default;
  // Empty while the call runs; its error once the caller went away.
  virtual Error Err() const = 0;
  // The context whose end is the stream's end, where there is one: a wait
  // then sleeps until that end instead of asking Err() every kStreamPoll.
  virtual const Context* EndContext() const { return nullptr; }
};

template <typename T>
class ServerStream : public StreamBase {
 public:
  // A failed send ends the operation with that error.
  virtual Error Send(const T& message) = 0;
};

// A stream that ends with a context and hands each message to a function.
template <typename T>
class ContextStream final : public ServerStream<T> {
 public:
  ContextStream(Context ctx, std::function<Error(const T&)> send) : ctx_(std::move(ctx)), send_(std::move(send)) {}
  Error Err() const override { return ctx_.Err(); }
  const Context* EndContext() const override { return &ctx_; }
  Error Send(const T& message) override { return send_(message); }

 private:
  Context ctx_;
  std::function<Error(const T&)> send_;
};

}  // namespace quorlane::daemon
