// Leaves an observer's subscription when the scope ends.
#pragma once

#include "core/common/observable/observable.h"

namespace quorlane::daemon {

template <typename T>
struct SubscriptionGuard {
  observable::EventObserver<T>& observer;
  observable::Subscription<T> subscription;
  ~SubscriptionGuard() { observer.UnSubscribe(subscription); }
};

}  // namespace quorlane::daemon
