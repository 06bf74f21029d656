// The "udp" DNS server: all queries of the server share one connected UDP
// socket, read by one receive task. Each query gets a random free ID, and
// an answer counts only when its ID and question match the query's. A
// truncated answer is asked again over a fresh TCP connection. Queries
// can also be forwarded (see core/dns/forward.h): sent from the caller's
// thread and finished by the receive loop, their deadlines kept by one
// sweep that runs only while such queries wait.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "core/common/network/dialer.h"
#include "core/common/network/udp_conn.h"
#include "core/dns/transport/base.h"
#include "core/dns/transport/forward_table.h"
#include "core/dns/transport/pool.h"
#include "core/common/log/logger.h"

namespace quorlane::dns {

class UDPTransport final : public TransportAdapter<>,
                           public QueryForwarder,
                           public std::enable_shared_from_this<UDPTransport> {
 public:
  UDPTransport(std::string tag, const option::RemoteDNSServerOptions& options, log::ContextLoggerPtr logger,
               network::DialerPtr dialer, network::Socksaddr server);
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void Reset() override;
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;
  QueryForwarder* Forwarder() override { return this; }
  bool Forward(ForwardedQuery& query) override;

 private:
  // One query waiting for its answer. The answer, the end of its socket
  // and the end of its context each wake the exchange through one timer,
  // cancelled on the exchange's own executor.
  struct Waiter : std::enable_shared_from_this<Waiter> {
    explicit Waiter(const network::Executor& executor)
        : wake(executor, boost::asio::steady_timer::time_point::max()) {}
    // Wakes the exchange from any thread.
    void Wake();

    Question question;
    const network::Conn* conn = nullptr;  // the socket it was sent on
    std::mutex mu;
    Message response;
    bool answered = false;  // under mu; the first answer wins
    boost::asio::steady_timer wake;
  };
  network::Task<Result<Message>> ExchangeUDP(Context ctx, const Message& query);
  network::Task<void> Receive(network::ConnPtr conn, std::shared_ptr<ConnLife> life);
  // Hands one datagram read on `conn` to the query it answers.
  void Dispatch(const network::Conn* conn, network::Buffer& datagram, ForwardedQuery& scratch);
  // Fails the forwarded queries whose deadline has passed, while any wait.
  network::Task<void> SweepForwarded(network::Executor executor);
  // Lets a sweep with nothing left to wait on end at once.
  void WakeSweepIfIdle();
  // A forwarded query whose answer came back truncated.
  network::Task<void> RetryForwardedOverTCP(ForwardedQuery query);
  // Wakes the queries sent on `conn`, which has gone.
  void WakeAll(const network::Conn* conn);
  // A random ID with no waiter; false when all are taken.
  bool AllocateID(uint16_t& id, const std::shared_ptr<Waiter>& waiter);
  // Takes `id` for a query; false when another query has it.
  bool ClaimID(uint16_t id);
  void ReleaseID(uint16_t id);
  // True when no forwarded query waits.
  bool NoneForwarded();

  // Forwarded queries, spread over shards by the low bits of their ID so
  // that the threads sending them and the receive loop seldom meet on a
  // lock. Each shard knows the plain socket they go out on, while its
  // receive loop runs.
  struct ForwardShard {
    std::mutex mu;
    ForwardTable table{4, 256};
    const network::Conn* conn = nullptr;  // under mu
    network::UdpConn* socket = nullptr;   // under mu
    // Sends under way on `socket`: its receive loop, which holds the
    // socket, waits for them when it ends.
    std::atomic<int> sending{0};
  };
  static constexpr size_t kForwardShards = 16;
  ForwardShard& ShardOf(uint16_t id) { return shards_[id % kForwardShards]; }

  log::ContextLoggerPtr logger_;
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  std::atomic<uint32_t> udp_size_{2048};
  ConnPool<network::ConnPtr> pool_;
  // Every ID in use, by a waiter or a forwarded query: one bit each.
  std::array<std::atomic<uint64_t>, 65536 / 64> ids_{};
  std::mutex callbacks_mu_;
  std::map<uint16_t, std::shared_ptr<Waiter>> callbacks_;
  std::array<ForwardShard, kForwardShards> shards_;
  std::atomic<bool> sweeping_{false};
  std::mutex sweep_mu_;
  std::shared_ptr<boost::asio::steady_timer> sweep_timer_;  // under sweep_mu_
};

Result<adapter::DNSTransportPtr> NewUDP(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                        option::RemoteDNSServerOptions options);

}  // namespace quorlane::dns
