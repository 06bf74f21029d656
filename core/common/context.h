// Context: an immutable chain of typed values with cancellation and a
// deadline, passed down every call that may block or needs the core's
// services (the service registry, connection metadata, the log ID).
//
// Values are keyed by their C++ type; wrap a value in a small struct to give
// it a key of its own. Deriving a context never changes its parent.
// Cancellation flows from parent to children, never back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <typeindex>
#include <utility>

#include "core/common/error.h"

namespace quorlane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root: no values, never cancelled. A default-constructed context
  // is the root too.
  static Context Background();
  Context();

  // A child that carries `value` under the key T.
  template <typename T>
  Context WithValue(std::shared_ptr<T> value) const {
    return WithValueImpl(std::type_index(typeid(T)), std::move(value));
  }
  // The nearest value stored under T, or null.
  template <typename T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(ValueImpl(std::type_index(typeid(T))));
  }

  // A child that ends when `cancel` is called or the parent ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at `deadline` (or its parent's, if earlier).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  // The deadline, if any.
  bool Deadline(Clock::time_point* out) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). The callback runs on whichever thread ends the context,
  // so it must be short and must not block. Destroying the returned handle
  // before that unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Release();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithValueImpl(std::type_index key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> ValueImpl(std::type_index key) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace quorlane
