#include "core/common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorlane::observable {
namespace {

using namespace std::chrono_literals;

TEST(EventSubscriber, BoundedAndDone) {
  EventSubscriber<int> q(2);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  EXPECT_FALSE(q.Offer(3));  // full: dropped, not blocking
  EXPECT_EQ(q.TryNext(), 1);
  EXPECT_TRUE(q.Offer(4));
  q.MarkDone();
  EXPECT_FALSE(q.Offer(5));  // done: dropped
  EXPECT_EQ(q.Next(), 2);    // queued items are still taken
  EXPECT_EQ(q.Next(), 4);
  EXPECT_EQ(q.Next(), std::nullopt);
  EXPECT_EQ(q.TryNext(), std::nullopt);
}

TEST(EventSubscriber, NotifyOnItemAndDone) {
  EventSubscriber<int> q(1);
  std::atomic<int> calls{0};
  q.SetNotify([&] { ++calls; });
  q.Offer(1);
  q.Offer(2);  // dropped: no wake-up
  q.MarkDone();
  q.MarkDone();
  EXPECT_EQ(calls, 2);
}

TEST(EventObserver, FanOutDropsPerSubscription) {
  auto source = std::make_shared<EventSubscriber<int>>(16);
  EventObserver<int> observer(source, 2);
  auto a = observer.Subscribe();
  auto b = observer.Subscribe();
  ASSERT_TRUE(a.ok() && b.ok());
  // `a` takes each item before the next is offered; `b` never reads and
  // keeps only the first two.
  for (int i = 1; i <= 4; ++i) {
    source->Offer(i);
    EXPECT_EQ((*a)->NextFor(5s), i);
  }
  observer.Close();
  // `a` ends only after the fan-out has offered everything.
  EXPECT_EQ((*a)->NextFor(5s), std::nullopt);
  std::vector<int> b_items;
  while (auto item = (*b)->NextFor(5s)) b_items.push_back(*item);
  EXPECT_EQ(b_items, (std::vector<int>{1, 2}));
  EXPECT_TRUE((*a)->Done());
  EXPECT_TRUE((*b)->Done());
}

TEST(EventObserver, UnsubscribeAndClosed) {
  auto source = std::make_shared<EventSubscriber<std::string>>(8);
  EventObserver<std::string> observer(source, 4);
  auto left = observer.Subscribe();
  auto stays = observer.Subscribe();
  ASSERT_TRUE(left.ok() && stays.ok());
  observer.UnSubscribe(*left);
  EXPECT_TRUE((*left)->Done());
  source->Offer("x");
  EXPECT_EQ((*stays)->NextFor(5s), "x");
  EXPECT_EQ((*left)->TryNext(), std::nullopt);
  source->MarkDone();  // marking the source done ends every subscription
  EXPECT_EQ((*stays)->NextFor(5s), std::nullopt);
  EXPECT_TRUE((*stays)->Done());
  auto late = observer.Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "file already closed");
}

}  // namespace
}  // namespace quorlane::observable
