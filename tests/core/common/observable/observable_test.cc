#include "core/common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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

// The reader a notify wakes takes everything queued, so only an item that
// lands in an empty queue (and the done signal) calls it.
TEST(EventSubscriber, NotifyWhenTheQueueFillsAgainAndOnDone) {
  EventSubscriber<int> q(2);
  std::atomic<int> calls{0};
  q.SetNotify([&] { ++calls; });
  q.Offer(1);
  q.Offer(2);  // queued behind 1: the reader woken for 1 takes it too
  q.Offer(3);  // dropped: no wake-up
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(q.TryNext(), 1);
  EXPECT_EQ(q.TryNext(), 2);
  q.Offer(4);
  EXPECT_EQ(calls, 2);
  q.MarkDone();
  q.MarkDone();
  EXPECT_EQ(calls, 3);
}

// How a reader takes what is queued; each must see every item a wait can
// bring, in the order offered.
struct ReaderCase {
  const char* name;
  // Appends what one wait brings; false when the wait brought nothing.
  std::function<bool(EventSubscriber<int>&, std::vector<int>&)> take;
};

const ReaderCase kReaders[] = {
    {"Next",
     [](EventSubscriber<int>& q, std::vector<int>& out) {
       auto item = q.Next();
       if (item) out.push_back(*item);
       return item.has_value();
     }},
    {"NextFor",
     [](EventSubscriber<int>& q, std::vector<int>& out) {
       auto item = q.NextFor(30s);
       if (item) out.push_back(*item);
       return item.has_value();
     }},
    {"TakeAllFor",
     [](EventSubscriber<int>& q, std::vector<int>& out) {
       std::vector<int> batch{-1};  // cleared by the call
       if (!q.TakeAllFor(30s, batch)) return false;
       out.insert(out.end(), batch.begin(), batch.end());
       return true;
     }},
    {"TakeAll",
     [](EventSubscriber<int>& q, std::vector<int>& out) {
       std::vector<int> batch{-1};
       if (!q.TakeAll(batch)) return false;
       out.insert(out.end(), batch.begin(), batch.end());
       return true;
     }},
};

// A reader asleep on an empty queue wakes for a lone item and for the
// done signal; a lost wake-up shows as a wait that runs out.
TEST(EventSubscriber, WaitingReaderWakesForALoneItemAndForDone) {
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    EventSubscriber<int> q(4);
    std::vector<int> got;
    auto first = std::async(std::launch::async, [&] { return reader.take(q, got); });
    std::this_thread::sleep_for(50ms);  // let it sleep in its wait
    q.Offer(7);
    ASSERT_TRUE(first.get());
    EXPECT_EQ(got, std::vector<int>{7});
    auto last = std::async(std::launch::async, [&] { return reader.take(q, got); });
    std::this_thread::sleep_for(50ms);
    q.MarkDone();
    EXPECT_FALSE(last.get());
  }
}

// Two readers asleep on one queue and two items offered at once: the
// second offer finds the queue not empty and signals nobody, so the first
// reader woken must pass the wake-up on.
TEST(EventSubscriber, TwoWaitingReadersBothWakeForTwoItems) {
  EventSubscriber<int> q(4);
  auto a = std::async(std::launch::async, [&] { return q.Next(); });
  auto b = std::async(std::launch::async, [&] { return q.Next(); });
  std::this_thread::sleep_for(50ms);
  q.Offer(1);
  q.Offer(2);
  // A wait that times out would still find the item, so the readers wait
  // without end and the test gives up on them instead.
  const bool both = a.wait_for(10s) == std::future_status::ready && b.wait_for(10s) == std::future_status::ready;
  q.MarkDone();  // releases a reader left asleep
  EXPECT_TRUE(both);
  auto x = a.get(), y = b.get();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x + *y, 3);
}

// Writers offering together, no more than the queue holds, while a reader
// keeps taking: nothing is lost and each writer's items keep their order.
TEST(EventSubscriber, ConcurrentWritersUpToCapacityLoseNothing) {
  constexpr int kWriters = 4, kEach = 500;
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    EventSubscriber<int> q(kWriters * kEach);
    std::vector<int> got;
    auto reading = std::async(std::launch::async, [&] {
      while (got.size() < size_t{kWriters * kEach})
        if (!reader.take(q, got)) return false;
      return true;
    });
    std::vector<std::thread> writers;
    std::atomic<int> dropped{0};
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          if (!q.Offer(w * kEach + i)) ++dropped;
          if (i % 16 == 0) std::this_thread::yield();  // let the reader empty the queue and sleep
        }
      });
    for (auto& t : writers) t.join();
    ASSERT_TRUE(reading.get());
    EXPECT_EQ(dropped, 0);
    std::vector<int> last(kWriters, -1);
    for (int item : got) {
      int w = item / kEach;
      EXPECT_GT(item, last[w]) << "writer " << w << " out of order";
      last[w] = item;
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(last[w], w * kEach + kEach - 1);
  }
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
