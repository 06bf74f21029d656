// Bounded notification queues and their fan-out.
//
// An EventSubscriber is a bounded queue with a done signal: offering never
// blocks and drops the item when the queue is full or done. An EventObserver
// drains one such queue on a task of its own and offers every item to each
// subscription's own queue, dropping it for a subscription that is full.
// A slow reader thus loses items instead of slowing the producer. While an
// observer has no subscription its source drops what is offered, so a
// producer wakes no thread for an item no one can read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/network/task_group.h"
#include "core/common/result.h"

namespace quorlane::observable {

template <typename T>
class EventSubscriber {
 public:
  explicit EventSubscriber(size_t capacity) : capacity_(capacity) {}
  EventSubscriber(const EventSubscriber&) = delete;
  EventSubscriber& operator=(const EventSubscriber&) = delete;

  // Queues the item; false when it was dropped (queue full or done, or
  // nobody reads the queue). Only an item that lands in an empty queue
  // wakes anyone: a waiting reader takes everything queued at once, and a
  // reader that is busy comes back for the rest on its own.
  bool Offer(T item) {
    bool wake;
    Notify notify;
    {
      std::lock_guard lock(mu_);
      if (done_ || unread_ || items_.size() >= capacity_) return false;
      const bool was_empty = items_.empty();
      items_.push_back(std::move(item));
      wake = was_empty && waiters_ > 0;
      if (was_empty) notify = notify_;
    }
    if (wake) cv_.notify_one();
    if (notify) (*notify)();
    return true;
  }

  // Raises the done signal; later offers are dropped. Items already queued
  // can still be taken. Runs once; later calls do nothing.
  void MarkDone() {
    bool wake;
    Notify notify;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      wake = waiters_ > 0;
      notify = notify_;
    }
    if (wake) cv_.notify_all();
    if (notify) (*notify)();
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // False while offers would be dropped whatever the queue holds (done, or
  // nobody reads it), so a producer can skip building the item.
  bool Accepting() const {
    std::lock_guard lock(mu_);
    return !done_ && !unread_;
  }

  // The next item without waiting, or nothing.
  std::optional<T> TryNext() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for the next item; nothing once the queue is done and empty.
  std::optional<T> Next() {
    std::unique_lock lock(mu_);
    WaitLocked(lock, std::nullopt);
    return PopWaitedLocked(lock);
  }

  // As Next, but gives up after `timeout` (nothing then, too).
  template <typename Rep, typename Period>
  std::optional<T> NextFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    WaitLocked(lock, std::chrono::steady_clock::now() + timeout);
    return PopWaitedLocked(lock);
  }

  // Waits up to `timeout` like NextFor, then moves every queued item, in
  // order, into `out` (cleared first) under one lock. False when nothing
  // came: the time ran out or the queue is done and empty.
  template <typename Rep, typename Period>
  bool TakeAllFor(std::chrono::duration<Rep, Period> timeout, std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    WaitLocked(lock, std::chrono::steady_clock::now() + timeout);
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return !out.empty();
  }

  // As TakeAllFor, without a time limit: false only once the queue is done
  // and empty.
  bool TakeAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    WaitLocked(lock, std::nullopt);
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return !out.empty();
  }

  // Called, outside the queue's lock and on the offering thread, when an
  // item lands in an empty queue and when the done signal is raised; lets
  // a reader on an event loop post a wake-up instead of blocking in Next.
  // Such a reader takes items with TryNext until there are none before it
  // waits again. Must be short.
  void SetNotify(std::function<void()> notify) {
    Notify shared = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
    std::lock_guard lock(mu_);
    notify_ = std::move(shared);
  }

  size_t Capacity() const { return capacity_; }

  // While set, offers are dropped at once: the reader that would take
  // them does not exist (an observer without subscriptions).
  void SetUnread(bool unread) {
    std::lock_guard lock(mu_);
    unread_ = unread;
  }

 private:
  // Shared, so that an offer takes a reference instead of copying it.
  using Notify = std::shared_ptr<const std::function<void()>>;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Counted while it sleeps, so that offers signal only a queue someone
  // waits on.
  void WaitLocked(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    auto ready = [&] { return done_ || !items_.empty(); };
    if (ready()) return;
    ++waiters_;
    if (deadline)
      cv_.wait_until(lock, *deadline, ready);
    else
      cv_.wait(lock, ready);
    --waiters_;
  }

  // Pops after a wait; with items left and another reader asleep, passes
  // the wake-up on, since an offer to a queue that is not empty wakes
  // nobody.
  std::optional<T> PopWaitedLocked(std::unique_lock<std::mutex>& lock) {
    auto out = PopLocked();
    if (!items_.empty() && waiters_ > 0) {
      lock.unlock();
      cv_.notify_one();
    }
    return out;
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool done_ = false;
  bool unread_ = false;
  size_t waiters_ = 0;  // readers asleep in a wait
  Notify notify_;
};

// One reader's queue of an observer: its items and its done signal.
template <typename T>
using Subscription = std::shared_ptr<EventSubscriber<T>>;

template <typename T>
class EventObserver {
 public:
  // The fan-out task over `source`; each subscription holds up to
  // `subscription_capacity` items. The task's thread starts with the first
  // subscription: until then the source drops every offer, so there is
  // nothing to fan out.
  EventObserver(std::shared_ptr<EventSubscriber<T>> source, size_t subscription_capacity)
      : source_(std::move(source)), subscription_capacity_(subscription_capacity) {
    source_->SetUnread(true);
  }
  EventObserver(const EventObserver&) = delete;
  EventObserver& operator=(const EventObserver&) = delete;
  ~EventObserver() {
    Close();
    if (thread_.get_id() == std::this_thread::get_id())
      network::HandOverThread(std::move(thread_));
    else if (thread_.joinable())
      thread_.join();
  }

  // A new subscription; "file already closed" once the observer or its
  // source queue is done.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lock(mu_);
    if (closed_ || source_->Done()) return ErrClosed();
    auto subscription = std::make_shared<EventSubscriber<T>>(subscription_capacity_);
    subscriptions_.push_back(subscription);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (subscriptions_.size() == 1) source_->SetUnread(false);
    return subscription;
  }

  // Leaves the fan-out and raises the subscription's done signal.
  void UnSubscribe(const Subscription<T>& subscription) {
    if (!subscription) return;
    {
      std::lock_guard lock(mu_);
      std::erase(subscriptions_, subscription);
      if (subscriptions_.empty()) source_->SetUnread(true);
    }
    subscription->MarkDone();
  }

  // Marks the source done; the fan-out task then ends every subscription.
  void Close() { source_->MarkDone(); }

 private:
  void Run() {
    while (auto item = source_->Next()) {
      std::lock_guard lock(mu_);
      for (const auto& subscription : subscriptions_) subscription->Offer(*item);
    }
    std::vector<Subscription<T>> ended;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ended.swap(subscriptions_);
    }
    for (const auto& subscription : ended) subscription->MarkDone();
  }

  std::shared_ptr<EventSubscriber<T>> source_;
  const size_t subscription_capacity_;
  std::mutex mu_;
  std::vector<Subscription<T>> subscriptions_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace quorlane::observable
