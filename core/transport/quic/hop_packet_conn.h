// Port hopping, for the QUIC-based protocols whose servers listen on a
// range of ports: the client's datagrams go to a port picked at random from
// a list, and every interval a new socket (through the dialer) takes over
// towards a newly picked port. The socket before it keeps receiving until
// the next hop closes it, so packets in flight still arrive. QUIC above
// sees one peer throughout: every datagram reads as coming from `server`.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/network/task_group.h"
#include "core/transport/quic/notifier.h"

namespace quorlane::quic {

// "first:last" entries (an empty side is 0 or 65535) to the list of their
// ports, in order, duplicates kept; fails with "bad port range: " and the
// entry.
Result<std::vector<uint16_t>> ParsePortRanges(const std::vector<std::string>& entries);

inline constexpr std::chrono::seconds kDefaultHopInterval{30};

class HopPacketConn final : public network::PacketConn {
 public:
  static network::Task<Result<std::shared_ptr<HopPacketConn>>> Dial(Context ctx, network::DialerPtr dialer,
                                                                    network::Socksaddr server,
                                                                    std::vector<uint16_t> ports,
                                                                    std::chrono::nanoseconds interval);
  ~HopPacketConn() override;

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override;
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return ex_; }

  // Hops done so far, and the port now written to (tests read them).
  size_t Hops() const { return hops_; }
  uint16_t CurrentPort() const { return port_; }

 private:
  HopPacketConn(Context ctx, network::DialerPtr dialer, network::Socksaddr server, std::vector<uint16_t> ports,
                std::chrono::nanoseconds interval, network::Executor ex);
  uint16_t PickPort() const;
  network::Task<Result<network::ConnPtr>> Open(uint16_t port);
  void StartReader(network::ConnPtr conn);
  network::Task<void> Reader(network::ConnPtr conn);
  network::Task<void> HopLoop();

  Context ctx_;
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  std::vector<uint16_t> ports_;
  std::chrono::nanoseconds interval_;
  network::Executor ex_;
  // On ex_:
  network::ConnPtr current_, previous_;
  network::Socksaddr local_;
  uint16_t port_ = 0;
  size_t hops_ = 0;
  std::deque<network::Buffer> in_;
  Notifier readable_;
  network::TimePoint read_deadline_ = network::kNoDeadline;
  bool closed_ = false;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  network::TaskGroup tasks_;
};

// The packet conn a client reaches its server through: one UDP socket bound
// to the server, or hopping over `ports` when there are any.
network::Task<Result<network::PacketConnPtr>> DialServerPacketConn(Context ctx, network::DialerPtr dialer,
                                                                   network::Socksaddr server,
                                                                   std::vector<uint16_t> ports,
                                                                   std::chrono::nanoseconds interval);

}  // namespace quorlane::quic
