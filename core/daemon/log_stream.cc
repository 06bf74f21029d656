// The wrapper's log ring and the log stream over it.
#include "core/daemon/started_service.h"

namespace quorlane::daemon {
namespace {

void AppendLogMessage(::daemon::Log& out, const log::Entry& entry) {
  auto* message = out.add_messages();
  message->set_level(static_cast<::daemon::LogLevel>(entry.level));
  message->set_message(entry.message);
}

}  // namespace

namespace {
// Lines a subscription holds before further lines are dropped for it.
constexpr size_t kLogSubscriptionSize = 64;
// Room made in each ring slot at the start, enough for most lines.
constexpr size_t kLogLineRoom = 256;
}  // namespace

void StartedService::KeepLogLineLocked(const log::Entry& entry) {
  if (log_max_lines_ < 0) {
    log_lines_.push_back(entry);
    ++log_count_;
    return;
  }
  const size_t slots = static_cast<size_t>(log_max_lines_);
  if (slots == 0) return;
  if (log_lines_.empty()) {
    log_lines_.resize(slots);
    for (auto& slot : log_lines_) slot.message.reserve(kLogLineRoom);
  }
  log::Entry& slot = log_lines_[(log_oldest_ + log_count_) % slots];
  if (log_count_ < slots)
    ++log_count_;
  else
    log_oldest_ = (log_oldest_ + 1) % slots;
  slot.level = entry.level;
  slot.message.assign(entry.message);
}

void StartedService::OfferLogLocked(LogItem item) {
  if (log_subscriptions_.empty()) return;
  for (size_t i = 0; i + 1 < log_subscriptions_.size(); ++i) log_subscriptions_[i]->Offer(item);
  log_subscriptions_.back()->Offer(std::move(item));
}

void StartedService::LeaveLog(const observable::Subscription<LogItem>& subscription) {
  {
    std::lock_guard lock(log_access_);
    std::erase(log_subscriptions_, subscription);
  }
  subscription->MarkDone();
}

void StartedService::WriteMessage(log::Level level, std::string message) {
  log::Entry entry{level, std::move(message)};
  if (debug_ && handler_) handler_->WriteDebugMessage(entry.message);
  // The subscriptions' copy is made, and the line freed, outside the lock
  // every logging thread takes.
  LogItem item{0, entry};
  // Ring and subscriptions change together, numbered, so that a subscriber
  // knows which lines its copy of the ring already holds. Offering never
  // blocks: a full subscription loses the line.
  std::lock_guard lock(log_access_);
  KeepLogLineLocked(entry);
  item.seq = ++log_seq_;
  OfferLogLocked(std::move(item));
}

void StartedService::ClearLogs() {
  std::lock_guard lock(log_access_);
  // The slots stay for the next lines; unbounded, the lines go.
  if (log_max_lines_ < 0) log_lines_.clear();
  log_oldest_ = log_count_ = 0;
  OfferLogLocked(LogItem{++log_seq_, LogReset{}});
}

Error StartedService::SubscribeLog(ServerStream<::daemon::Log>& stream) {
  ::daemon::Log first;
  observable::Subscription<LogItem> subscription;
  uint64_t copied;  // the last ring change the copy holds
  {
    std::lock_guard lock(log_access_);
    if (log_closed_) return ErrClosed();
    subscription = std::make_shared<observable::EventSubscriber<LogItem>>(kLogSubscriptionSize);
    log_subscriptions_.push_back(subscription);
    for (size_t i = 0; i < log_count_; ++i) AppendLogMessage(first, log_lines_[(log_oldest_ + i) % log_lines_.size()]);
    copied = log_seq_;
  }
  struct Leave {
    StartedService* service;
    const observable::Subscription<LogItem>& subscription;
    ~Leave() { service->LeaveLog(subscription); }
  } leave{this, subscription};
  first.set_reset(true);
  QL_RETURN_IF_ERROR(stream.Send(first));
  // A stream that signals its end, and the wrapper's end, end the wait by
  // marking the subscription done, so an idle in-process reader sleeps
  // until a line comes; a gRPC call is asked every kStreamPoll.
  Context::Registration stream_end, wrapper_end;
  const Context* end = stream.EndContext();
  if (end) {
    stream_end = end->OnDone([subscription] { subscription->MarkDone(); });
    wrapper_end = ctx_.OnDone([subscription] { subscription->MarkDone(); });
  }
  std::vector<LogItem> taken;  // reused: a wake-up takes every queued line at once
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    bool took;
    if (end)
      took = subscription->TakeAll(taken);
    else
      took = subscription->TakeAllFor(kStreamPoll, taken);
    if (!took) {
      QL_RETURN_IF_ERROR(StreamEnded(stream));
      if (subscription->Done()) return {};
      continue;
    }
    ::daemon::Log batch;
    for (const LogItem& next : taken) {
      // Queued before the copy was taken: the copy holds it already.
      if (next.seq <= copied) continue;
      if (const auto* entry = std::get_if<log::Entry>(&next.value)) {
        AppendLogMessage(batch, *entry);
      } else {
        batch.clear_messages();
        batch.set_reset(true);
      }
    }
    if (batch.messages_size() == 0 && !batch.reset()) continue;
    QL_RETURN_IF_ERROR(stream.Send(batch));
  }
}

}  // namespace quorlane::daemon
