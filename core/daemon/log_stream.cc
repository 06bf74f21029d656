// The wrapper's log ring and the log stream over it.
#include "core/daemon/started_service.h"
#include "core/daemon/subscription_guard.h"

namespace quorlane::daemon {
namespace {

void AppendLogMessage(::daemon::Log& out, const log::Entry& entry) {
  auto* message = out.add_messages();
  message->set_level(static_cast<::daemon::LogLevel>(entry.level));
  message->set_message(entry.message);
}

}  // namespace

void StartedService::WriteMessage(log::Level level, std::string message) {
  log::Entry entry{level, std::move(message)};
  if (debug_ && handler_) handler_->WriteDebugMessage(entry.message);
  // Ring and queue change together, numbered, so that a subscriber knows
  // which queued lines its copy of the ring already holds. Offering never
  // blocks.
  std::lock_guard lock(log_access_);
  log_lines_.push_back(entry);
  while (log_max_lines_ >= 0 && log_lines_.size() > static_cast<size_t>(log_max_lines_)) log_lines_.pop_front();
  log_subscriber_->Offer(LogItem{++log_seq_, std::move(entry)});
}

void StartedService::ClearLogs() {
  std::lock_guard lock(log_access_);
  log_lines_.clear();
  log_subscriber_->Offer(LogItem{++log_seq_, LogReset{}});
}

Error StartedService::SubscribeLog(ServerStream<::daemon::Log>& stream) {
  ::daemon::Log first;
  observable::Subscription<LogItem> subscription;
  uint64_t copied;  // the last ring change the copy holds
  {
    std::lock_guard lock(log_access_);
    auto subscribed = log_observer_->Subscribe();
    if (!subscribed) return subscribed.error();
    subscription = *subscribed;
    for (const auto& entry : log_lines_) AppendLogMessage(first, entry);
    copied = log_seq_;
  }
  SubscriptionGuard<LogItem> leave{*log_observer_, subscription};
  first.set_reset(true);
  QL_RETURN_IF_ERROR(stream.Send(first));
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto item = subscription->NextFor(kStreamPoll);
    if (!item) {
      if (subscription->Done()) return {};
      continue;
    }
    ::daemon::Log batch;
    auto apply = [&batch, copied](const LogItem& next) {
      // Queued before the copy was taken: the copy holds it already.
      if (next.seq <= copied) return;
      if (const auto* entry = std::get_if<log::Entry>(&next.value)) {
        AppendLogMessage(batch, *entry);
      } else {
        batch.clear_messages();
        batch.set_reset(true);
      }
    };
    apply(*item);
    while (auto more = subscription->TryNext()) apply(*more);
    if (batch.messages_size() == 0 && !batch.reset()) continue;
    QL_RETURN_IF_ERROR(stream.Send(batch));
  }
}

}  // namespace quorlane::daemon
