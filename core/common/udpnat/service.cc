/*
 * Keeps a table of UDP flows and moves datagrams from the feeding thread to each flow's reader.
 * NewPacket finds or creates the flow under its shard's lock, then has an installed responder
 * answer the datagram in place or queues it for ReadPacket. Replies leave through the writer that
 * prepare_ supplied. Flow::Close locks the flow's shard through Remove, so it must be called
 * without that lock held.
 */
#include "core/common/udpnat/service.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/network/as_tuple.h"
#include "core/common/network/io_pool.h"

namespace quorlane::udpnat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
using network::kTuple;
constexpr size_t kDatagramBuffer = 16384;
using Clock = std::chrono::steady_clock;
}  // namespace

// One client's flow: datagrams queued by the table, replies sent through
// the inbound's writer.
class Flow final : public network::PacketConn, public network::RespondingPacketConn {
 public:
  Flow(std::weak_ptr<Service> service, size_t shard, std::string key, network::Executor executor,
       network::Socksaddr destination, std::shared_ptr<ReplyWriter> writer, std::chrono::nanoseconds timeout)
      : service_(std::move(service)),
        shard_(shard),
        key_(std::move(key)),
        executor_(std::move(executor)),
        destination_(std::move(destination)),
        writer_(std::move(writer)),
        timeout_(timeout),
        queue_(executor_, kFlowQueue),
        idle_(executor_) {
    layer_.responding = this;
    // Without a first stamp last_ would stay 0, and the new flow would look like the oldest in its
    // shard and past its deadline.
    Touch();
  }

  // The first responder stays for the flow's lifetime and a second is refused. That lets
  // TryRespond use the raw pointer without the lock: the owner is set before the release store and
  // is never reset.
  bool SetResponder(std::shared_ptr<network::PacketResponder> responder) override {
    std::lock_guard lock(responder_mu_);
    if (responder_owner_) return false;
    responder_owner_ = std::move(responder);
    responder_.store(responder_owner_.get(), std::memory_order_release);
    return true;
  }

  // Answers `data` through the installed responder and the flow's writer;
  // false when it has to be queued for the reader.
  bool TryRespond(std::span<const std::byte> data) {
    network::PacketResponder* responder = responder_.load(std::memory_order_acquire);
    if (!responder || closed_) return false;
    // One answer at a time per flow; a second feeding thread queues.
    if (responding_.test_and_set(std::memory_order_acquire)) return false;
    // A writer that sends at once leaves the reply buffer for the next
    // answer; one that queues takes it, and the next answer gets another.
    if (!reply_) reply_ = network::Buffer::Get(network::kLargeBufferSize);
    const network::PacketResponder::Response response = responder->Respond(data, reply_);
    if (response.taken) Touch();
    if (response.reply) (void)writer_->WriteReply(*response.reply, destination_);
    responding_.clear(std::memory_order_release);
    return response.taken;
  }
  Error SendReply(network::Buffer& reply) override {
    if (closed_) return ErrClosed();
    Touch();
    return writer_->WriteReply(reply, destination_);
  }

  // False when the queue is full and the datagram was dropped.
  bool Push(network::Buffer buffer) {
    Touch();
    return queue_.try_send(boost::system::error_code{}, std::move(buffer));
  }
  Clock::rep LastActive() const { return last_.load(std::memory_order_relaxed); }

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    for (;;) {
      if (closed_) co_return ErrClosed();
      // Replies and new datagrams move last_ but not the timer, so it can fire early. With a 60 s
      // time-out and a reply at 40 s, it fires at 60 s, finds 20 s of quiet and is set again for
      // 100 s.
      idle_.expires_at(Clock::time_point(Clock::duration(LastActive())) + timeout_);
      auto result = co_await (queue_.async_receive(kTuple) || idle_.async_wait(kTuple));
      if (result.index() == 0) {
        auto& [ec, data] = std::get<0>(result);
        // closed_ is tested too because a datagram can still arrive after Close has set the flag
        // but before the posted queue close runs.
        if (ec || closed_) co_return ErrClosed();
        auto space = buffer.FreeSpace();
        // A datagram longer than the free space is cut: with 1500 bytes free, 2000 bytes arrive as
        // 1500.
        size_t n = std::min(space.size(), data.Len());
        std::memcpy(space.data(), data.Data(), n);
        buffer.Extend(n);
        co_return destination_;
      }
      // The timer fired: close when nothing moved for the whole time-out.
      if (Clock::now().time_since_epoch().count() - LastActive() >= timeout_.count()) {
        (void)Close();
        co_return ErrTimeout();
      }
    }
  }
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& from) override {
    if (closed_) co_return ErrClosed();
    Touch();
    co_return writer_->WriteReply(buffer, from);
  }
  Error Close() override {
    // A time-out, an eviction and Service::Close can meet here; the exchange lets one caller do
    // the teardown and the others return success.
    if (closed_.exchange(true)) return {};
    // An Asio timer must not be used from two threads at once, so the cancel goes through the
    // flow's executor. `self` keeps the flow alive until then, even after Remove drops the table's
    // reference.
    asio::post(executor_, [self = std::static_pointer_cast<Flow>(shared_from_this())] {
      self->queue_.close();
      self->idle_.cancel();
    });
    if (auto service = service_.lock()) service->Remove(shard_, key_, this);
    return {};
  }
  network::Socksaddr LocalAddr() const override { return destination_; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

 private:
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  std::weak_ptr<Service> service_;
  size_t shard_;
  std::string key_;
  network::Executor executor_;
  network::Socksaddr destination_;
  std::shared_ptr<ReplyWriter> writer_;
  std::chrono::nanoseconds timeout_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, network::Buffer)> queue_;
  asio::steady_timer idle_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> closed_{false};
  std::mutex responder_mu_;
  std::shared_ptr<network::PacketResponder> responder_owner_;
  std::atomic<network::PacketResponder*> responder_{nullptr};
  std::atomic_flag responding_;
  network::Buffer reply_;
};

Service::Service(PrepareFunc prepare, HandlerFunc handler, std::chrono::nanoseconds timeout, const Context& ctx,
                 bool per_destination, size_t shards)
    : prepare_(std::move(prepare)),
      handler_(std::move(handler)),
      timeout_(timeout),
      ctx_(ctx),
      per_destination_(per_destination),
      shards_(std::max<size_t>(shards, 1)) {}

void Service::NewPacket(std::span<const std::byte> data, const network::Socksaddr& source,
                        const network::Socksaddr& destination, size_t shard_index) {
  if (shard_index >= shards_.size()) shard_index = 0;
  Shard& shard = shards_[shard_index];
  std::string key = source.String();
  if (per_destination_) key.append(1, ' ').append(destination.String());
  std::shared_ptr<Flow> flow, evicted;
  bool created = false;
  Context flow_ctx;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.flows.find(key);
    if (it != shard.flows.end()) {
      flow = it->second;
    } else {
      // fetch_add returns the count before this flow. At 1023 nothing is evicted; at 1024 the
      // count goes to 1025 and the eviction brings it back to 1024.
      if (flows_.fetch_add(1, std::memory_order_relaxed) >= kMaxFlows) evicted = EvictOldest(shard);
      // Runs under the shard's lock, so prepare_ must not call NewPacket for this shard or Size,
      // which would lock the same mutex again.
      auto admission = prepare_(source, destination, shard_index);
      flow = std::make_shared<Flow>(weak_from_this(), shard_index, key, network::IoPoolFromContext(ctx_).Next(),
                                    destination, std::move(admission.writer), timeout_);
      shard.flows.emplace(key, flow);
      created = true;
      flow_ctx = std::move(admission.ctx);
    }
  }
  // Closed only after the lock is released, since Close calls Remove, which may need this same
  // shard's mutex.
  if (evicted) (void)evicted->Close();
  // A new flow has no responder until its handler has run, so its first datagram goes to the
  // queue.
  if (!created && flow->TryRespond(data)) return;
  flow->Push(network::Buffer::Copy(data));
  if (created) {
    // Posted after the Push, so the handler finds the first datagram waiting; post never runs it
    // inside this call.
    asio::post(flow->GetExecutor(), [handler = handler_, ctx = std::move(flow_ctx), flow, source, destination] {
      handler(ctx, flow, source, destination);
    });
  }
}

std::shared_ptr<Flow> Service::EvictOldest(Shard& preferred) {
  auto take_oldest = [this](Shard& shard) -> std::shared_ptr<Flow> {
    if (shard.flows.empty()) return nullptr;
    auto oldest = shard.flows.begin();
    for (auto i = shard.flows.begin(); i != shard.flows.end(); ++i)
      if (i->second->LastActive() < oldest->second->LastActive()) oldest = i;
    std::shared_ptr<Flow> flow = std::move(oldest->second);
    shard.flows.erase(oldest);
    flows_.fetch_sub(1, std::memory_order_relaxed);
    return flow;
  };
  if (auto flow = take_oldest(preferred)) return flow;
  // The caller's shard is empty while others fill the table: the fullest
  // gives one up. The caller holds its own lock, so the others are only
  // tried, never waited for: a busy shard is skipped.
  Shard* fullest = nullptr;
  size_t most = 0;
  for (Shard& shard : shards_) {
    if (&shard == &preferred || !shard.mu.try_lock()) continue;
    const size_t size = shard.flows.size();
    shard.mu.unlock();
    if (size > most) {
      most = size;
      fullest = &shard;
    }
  }
  // The sizes were read under locks since released, so the chosen shard may be busy by now, or
  // empty, and either way the result is null.
  if (!fullest || !fullest->mu.try_lock()) return nullptr;
  std::lock_guard lock(fullest->mu, std::adopt_lock);
  return take_oldest(*fullest);
}

void Service::Remove(size_t shard_index, const std::string& key, const Flow* flow) {
  Shard& shard = shards_[shard_index];
  std::lock_guard lock(shard.mu);
  auto it = shard.flows.find(key);
  // An evicted flow is already out of the table, and its key may belong to a newer flow. Comparing
  // pointers keeps that newer flow and stops flows_ from being lowered twice.
  if (it != shard.flows.end() && it->second.get() == flow) {
    shard.flows.erase(it);
    flows_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Service::Close() {
  for (Shard& shard : shards_) {
    std::unordered_map<std::string, std::shared_ptr<Flow>> flows;
    {
      std::lock_guard lock(shard.mu);
      // Swapped out first so that the flows close without the lock Remove needs. Remove then finds
      // none of them, which leaves the subtraction below as their only one.
      flows.swap(shard.flows);
      flows_.fetch_sub(flows.size(), std::memory_order_relaxed);
    }
    for (auto& [key, flow] : flows) (void)flow->Close();
  }
}

size_t Service::Size() const {
  size_t size = 0;
  // Shards are locked one at a time, so the sum may mix different moments while flows come and go.
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    size += shard.flows.size();
  }
  return size;
}

}  // namespace quorlane::udpnat
