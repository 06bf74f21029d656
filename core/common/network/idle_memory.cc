#include "core/common/network/idle_memory.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#include "core/common/network/buffer.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/io_pool.h"

namespace quorlane::network {
namespace {

// The reactor keeps its free records in a private list; this reaches the
// list through the rule that explicit instantiations may name private
// members. It is written against Boost 1.81's reactor, the one Debian
// ships; another version must be checked before this builds with it.
static_assert(BOOST_VERSION / 100 == 1081, "check epoll_reactor's record pool before building with this Boost");

using Reactor = boost::asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using RecordPool = boost::asio::detail::object_pool<Record>;
using ReactorMutex = boost::asio::detail::conditionally_enabled_mutex;

template <typename Tag, typename Tag::Type Member>
struct Reach {
  friend typename Tag::Type Member_(Tag) { return Member; }
};
struct ReactorPool {
  using Type = RecordPool Reactor::*;
  friend Type Member_(ReactorPool);
};
struct ReactorPoolMutex {
  using Type = ReactorMutex Reactor::*;
  friend Type Member_(ReactorPoolMutex);
};
struct PoolFreeList {
  using Type = Record* RecordPool::*;
  friend Type Member_(PoolFreeList);
};
template struct Reach<ReactorPool, &Reactor::registered_descriptors_>;
template struct Reach<ReactorPoolMutex, &Reactor::registered_descriptors_mutex_>;
template struct Reach<PoolFreeList, &RecordPool::free_list_>;

// The reactor's free records, taken under the lock it allocates them
// under.
Record* TakeFreeRecords(Reactor& reactor) {
  ReactorMutex::scoped_lock lock(reactor.*Member_(ReactorPoolMutex{}));
  RecordPool& pool = reactor.*Member_(ReactorPool{});
  return std::exchange(pool.*Member_(PoolFreeList{}), nullptr);
}

size_t DeleteRecords(Record* list) {
  size_t n = 0;
  while (list) {
    Record* next = boost::asio::detail::object_pool_access::next(list);
    boost::asio::detail::object_pool_access::destroy(list);
    list = next;
    ++n;
  }
  return n;
}

struct Release {
  std::atomic<size_t> threads_left{0};
  std::atomic<size_t> freed{0};
  std::function<void(size_t)> done;

  void ThreadDone(size_t n) {
    freed.fetch_add(n, std::memory_order_relaxed);
    if (threads_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ReleaseSpareConnSlabs();
    ::malloc_trim(0);
    if (done) done(freed.load(std::memory_order_relaxed));
  }
};

}  // namespace

void ReleaseIdleConnectionMemory(IoPool& pool, std::function<void(size_t freed)> done) {
  auto release = std::make_shared<Release>();
  release->done = std::move(done);
  // Read once: the pool may add a thread meanwhile, which holds nothing yet.
  const size_t threads = pool.Size();
  release->threads_left.store(threads, std::memory_order_relaxed);
  for (size_t i = 0; i < threads; ++i) {
    Executor executor = pool.At(i);
    // A record's socket may have had an event taken from the kernel just
    // before it closed; that event waits in the thread's queue, pointing
    // at the record. The records are taken on the thread, and deleted in
    // a handler queued behind every such event.
    boost::asio::post(executor, [executor, release] {
      TrimBufferPool();
      auto& context = boost::asio::query(executor, boost::asio::execution::context);
      if (!boost::asio::has_service<Reactor>(context)) return release->ThreadDone(0);
      Record* records = TakeFreeRecords(boost::asio::use_service<Reactor>(context));
      boost::asio::post(executor, [records, release] { release->ThreadDone(DeleteRecords(records)); });
    });
  }
}

}  // namespace quorlane::network
