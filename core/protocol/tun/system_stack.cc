#include "core/protocol/tun/system_stack.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "core/adapter/rule.h"
#include "core/common/listener/socket.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/tcp_conn.h"
#include "core/log/id.h"
#include "core/log/logger.h"

namespace quorlane::tun {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Packets read per readiness wait before the task lets others run.
constexpr int kReadBatch = 64;
// Flows beyond this many are dropped until others time out.
constexpr size_t kMaxUdpFlows = 4096;

// The address after `prefix.addr`, when it lies in the prefix; a /31 or
// /32 leaves no room for a second address of the stack's own.
std::optional<IPBytes> SecondAddress(const corvane::platform::TunPrefix& prefix) {
  const int width = prefix.addr.is_v4() ? 32 : 128;
  if (prefix.bits >= width - 1) return std::nullopt;
  auto next = corvane::platform::NextInPrefix(prefix);
  if (!next) return std::nullopt;
  return ToBytes(*next);
}

constexpr size_t kMaxIcmpFlows = 1024;

}  // namespace

SystemStack::SystemStack(StackOptions options)
    : options_(std::move(options)),
      tcp_nat_(std::make_shared<TcpNat>()),
      datagram_pool_(std::make_shared<DatagramPool>()) {}

SystemStack::~SystemStack() { (void)Close(); }

Error SystemStack::OpenFamily(Family& family, const std::vector<corvane::platform::TunPrefix>& prefixes,
                              const std::vector<boost::asio::ip::address>& loopback, bool v6) {
  if (prefixes.empty()) return {};
  for (const auto& addr : loopback) family.loopback.push_back(ToBytes(addr));
  const auto& first = prefixes.front();
  auto second = SecondAddress(first);
  if (!second)
    return Error::New(std::string("system stack needs an ") + (v6 ? "IPv6" : "IPv4") +
                      " address whose prefix has room for a second address: " + first.addr.to_string() + "/" +
                      std::to_string(first.bits));
  listener::ListenSocketOptions listen;
  listen.listen.listen = option::AddressValue{first.addr};
  listen.listen.listen_port = 0;
  auto acceptor = listener::OpenTCP(network::IoPoolFromContext(options_.ctx).Next(), listen);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  family.port = (*acceptor)->local_endpoint(ec).port();
  family.acceptor = *acceptor;
  family.a = ToBytes(first.addr);
  family.b = *second;
  family.enabled = true;
  return {};
}

Error SystemStack::Start() {
  if (started_) return {};
  started_ = true;
  const auto& device_options = options_.device->Options();
  if (Error err = OpenFamily(inet4_, device_options.inet4_address, device_options.inet4_loopback_address, false))
    return err;
  if (Error err = OpenFamily(inet6_, device_options.inet6_address, device_options.inet6_loopback_address, true))
    return err;
  int fd = ::dup(options_.device->Fd());
  if (fd < 0) return Error::New(std::string("duplicate tun descriptor: ") + std::strerror(errno));
  int writer_fd = ::dup(options_.device->Fd());
  if (writer_fd < 0) {
    ::close(fd);
    return Error::New(std::string("duplicate tun descriptor: ") + std::strerror(errno));
  }
  vnet_len_ = options_.device->VnetHeaderLen();
  device_writer_ = std::make_shared<DeviceWriter>(writer_fd, vnet_len_);
  executor_ = network::IoPoolFromContext(options_.ctx).Next();
  device_.emplace(executor_, fd);
  tasks_.Spawn(executor_, ReadTask(shared_from_this()));
  for (Family* family : {&inet4_, &inet6_})
    if (family->acceptor)
      tasks_.Spawn(family->acceptor->get_executor(), AcceptTask(shared_from_this(), family->acceptor, family == &inet6_));
  return {};
}

Error SystemStack::Close() {
  if (closed_.exchange(true)) return {};
  for (Family* family : {&inet4_, &inet6_}) {
    if (!family->acceptor) continue;
    auto acceptor = family->acceptor;
    if (network::OnIoThread() && !network::OnThreadOf(acceptor->get_executor()))
      ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    network::RunOnThreadOf(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
  if (device_) {
    network::RunOnThreadOf(executor_, [this] {
      boost::system::error_code ec;
      device_->close(ec);
      auto flows = std::move(udp_flows_);
      for (auto& [key, flow] : flows) (void)flow->Close();
      for (auto& [key, route] : icmp_flows_) route->Close();
      icmp_flows_.clear();
    });
  }
  if (!network::OnIoThread() && !tasks_.Wait()) return Error::New("tun stack tasks did not end");
  return {};
}

network::Task<void> SystemStack::ReadTask(std::shared_ptr<SystemStack> self) {
  (void)self;
  // Segments of the offload come up to 64 KiB whatever the MTU.
  const size_t mtu = options_.device->SegmentationOffload() ? 65535 : options_.device->Options().mtu;
  const size_t size = vnet_len_ + std::max<size_t>(mtu, 1500) + 64;
  std::vector<uint8_t> buffer(size);
  const int fd = device_->native_handle();
  while (!closed_.load(std::memory_order_acquire)) {
    auto [ec] = co_await device_->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec) break;
    const auto now = TcpNat::Clock::now();
    for (int i = 0; i < kReadBatch; ++i) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && !closed_.load()) options_.logger->Error("read tun: ", std::strerror(errno));
        break;
      }
      if (static_cast<size_t>(n) < vnet_len_) continue;
      const bool partial = vnet_len_ && (buffer[0] & corvane::platform::kVnetNeedsChecksum);
      std::span<uint8_t> packet(buffer.data() + vnet_len_, static_cast<size_t>(n) - vnet_len_);
      if (HandlePacket(packet, now, partial)) {
        // The device takes whole packets, the offload header unchanged in
        // front (the headers keep their lengths); a full queue drops the
        // packet, which the sender's own TCP or the application recovers
        // from.
        (void)!::write(fd, buffer.data(), static_cast<size_t>(n));
      }
    }
  }
}

bool SystemStack::HandlePacket(std::span<uint8_t> data, TcpNat::Clock::time_point now, bool partial_checksum) {
  Packet packet;
  if (!packet.Parse(data)) return false;
  if (packet.Protocol() == kProtoTCP && packet.HasPorts()) {
    if (!HandleTcp(packet, now, partial_checksum)) return false;
    // What is written back is the rewritten packet, without trailing bytes.
    return true;
  }
  if (packet.Protocol() == kProtoUDP && packet.HasPorts())
    HandleUdp(packet, now);
  else if (packet.Protocol() == (packet.v6() ? kProtoICMPv6 : kProtoICMP))
    HandleIcmp(packet);
  return false;
}

void SystemStack::HandleIcmp(Packet& packet) {
  // Echo requests only; the kernel's own answers need nothing of us.
  if (packet.L4Len() < 8 || packet.L4()[0] != (packet.v6() ? 128 : 8)) return;
  FlowKey key;
  key.src = packet.SrcBytes();
  key.dst = packet.DstBytes();
  key.sport = Load16(packet.L4() + 4);
  key.v6 = packet.v6();
  const std::span<const uint8_t> whole(packet.Data(), packet.Len());
  if (auto it = icmp_flows_.find(key); it != icmp_flows_.end()) {
    if (!it->second->IsClosed()) {
      (void)it->second->WritePacket(whole);  // an echo that cannot be sent is lost, as on a wire
      return;
    }
    icmp_flows_.erase(it);
  }
  if (icmp_flows_.size() >= kMaxIcmpFlows)
    std::erase_if(icmp_flows_, [](const auto& entry) { return entry.second->IsClosed(); });
  auto handler = options_.handler.lock();
  if (!handler || icmp_flows_.size() >= kMaxIcmpFlows) return;
  // A refused echo, or one no outbound routes directly, goes unanswered.
  auto result = handler->PrepareConnection("icmp", packet.SrcAddr(), packet.DstAddr(), device_writer_,
                                           options_.udp_timeout);
  if (result.err || !result.destination) return;
  icmp_flows_.emplace(key, result.destination);
  (void)result.destination->WritePacket(whole);  // lost if it cannot be sent
}

void SystemStack::HandleUdp(Packet& packet, TcpNat::Clock::time_point now) {
  FlowKey key;
  key.src = packet.SrcBytes();
  key.dst = packet.DstBytes();
  key.sport = packet.SrcPort();
  key.dport = packet.DstPort();
  key.v6 = packet.v6();
  const size_t udp_len = std::min<size_t>(Load16(packet.L4() + 4), packet.L4Len());
  if (udp_len < 8) return;
  std::span<const uint8_t> payload(packet.L4() + 8, udp_len - 8);
  if (auto it = udp_flows_.find(key); it != udp_flows_.end()) {
    (void)it->second->Push(payload, now);  // a full queue drops it, as a busy link would
    return;
  }
  auto handler = options_.handler.lock();
  if (!handler || udp_flows_.size() >= kMaxUdpFlows || !Admit("udp", packet, *handler)) return;
  std::weak_ptr<SystemStack> weak = weak_from_this();
  // The flow's own thread relays it; the table stays the packet thread's.
  auto forget = [weak, executor = executor_](const FlowKey& closed) {
    asio::post(executor, [weak, closed] {
      if (auto self = weak.lock()) self->udp_flows_.erase(closed);
    });
  };
  auto flow = std::make_shared<UdpFlow>(network::IoPoolFromContext(options_.ctx).Next(), device_writer_,
                                        datagram_pool_, key, options_.device->Options().mtu, options_.udp_timeout,
                                        std::move(forget));
  udp_flows_.emplace(key, flow);
  (void)flow->Push(payload, now);  // an empty queue has room
  Context ctx = log::ContextWithNewID(options_.ctx);
  handler->NewPacketConnectionEx(std::move(ctx), flow, packet.SrcAddr(), packet.DstAddr(), nullptr);
}

bool SystemStack::HandleTcp(Packet& packet, TcpNat::Clock::time_point now, bool partial_checksum) {
  Family& family = packet.v6() ? inet6_ : inet4_;
  if (!family.enabled) return false;
  const size_t n = packet.AddrLen();
  // A reply to a turned-around connection: from our listener, or for a
  // loopback flow from the machine's own service on the original port.
  if (std::memcmp(packet.Src(), family.a.bytes, n) == 0 && std::memcmp(packet.Dst(), family.b.bytes, n) == 0) {
    const uint16_t slot = packet.DstPort();
    const FlowKey* key = tcp_nat_->Reverse(slot, packet.v6(), now);
    if (!key || packet.SrcPort() != (tcp_nat_->Loopback(slot) ? key->dport : family.port)) return false;
    packet.Rewrite(key->dst.bytes, key->dport, key->src.bytes, key->sport, partial_checksum);
    return true;
  }
  FlowKey key;
  key.src = packet.SrcBytes();
  key.dst = packet.DstBytes();
  key.sport = packet.SrcPort();
  key.dport = packet.DstPort();
  key.v6 = packet.v6();
  const uint8_t flags = packet.TcpFlags();
  const bool syn = (flags & kTcpSyn) && !(flags & kTcpAck);
  const bool loopback = !family.loopback.empty() && IsLoopback(family, packet);
  if (syn && !loopback && !tcp_nat_->Contains(key)) {
    auto handler = options_.handler.lock();
    if (!handler || !Admit("tcp", packet, *handler)) return false;
  }
  auto slot = tcp_nat_->Lookup(key, syn, now, loopback);
  if (!slot) return false;
  packet.Rewrite(family.b.bytes, *slot, family.a.bytes, loopback ? key.dport : family.port, partial_checksum);
  return true;
}

bool SystemStack::IsLoopback(const Family& family, const Packet& packet) {
  for (const auto& addr : family.loopback)
    if (std::memcmp(packet.Dst(), addr.bytes, packet.AddrLen()) == 0) return true;
  return false;
}

bool SystemStack::Admit(const char* network, const Packet& packet, Handler& handler) {
  Error err = handler.PrepareConnection(network, packet.SrcAddr(), packet.DstAddr(), nullptr, {}).err;
  if (!err) return true;
  if (err.Is(adapter::ErrDropByRule())) return false;
  const size_t n = packet.Protocol() == kProtoTCP ? BuildTcpReset(packet, refusal_.data())
                                                  : BuildPortUnreachable(packet, refusal_.data());
  (void)device_writer_->WriteParts({refusal_.data(), n}, {});
  return false;
}

network::Task<void> SystemStack::AcceptTask(std::shared_ptr<SystemStack> self,
                                            std::shared_ptr<asio::ip::tcp::acceptor> acceptor, bool v6) {
  (void)self;
  auto& pool = network::IoPoolFromContext(options_.ctx);
  while (!closed_.load(std::memory_order_acquire)) {
    auto [ec, socket] = co_await acceptor->async_accept(pool.Next(), kTuple);
    if (ec) {
      if (closed_.load()) break;
      // A lasting failure (out of descriptors) must not spin.
      asio::steady_timer wait(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await wait.async_wait(kTuple);
      continue;
    }
    ServeAccepted(std::move(socket), v6);
  }
}

void SystemStack::ServeAccepted(asio::ip::tcp::socket socket, bool v6) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  const uint16_t slot = peer.port();
  auto key = tcp_nat_->Accept(slot, v6);
  auto handler = options_.handler.lock();
  if (!key || !handler) return;  // not one of ours: the socket closes
  network::Socksaddr source(FromBytes(key->src, v6), key->sport);
  network::Socksaddr destination(FromBytes(key->dst, v6), key->dport);
  auto conn = network::TcpConn::Make(std::move(socket));
  // Its receive side's kernel work already runs on the packet thread.
  conn->PreferSplice();
  std::weak_ptr<TcpNat> nat = tcp_nat_;
  auto on_close = [nat, slot](const Error&) {
    if (auto table = nat.lock()) table->Release(slot);
  };
  Context ctx = log::ContextWithNewID(options_.ctx);
  handler->NewConnectionEx(std::move(ctx), std::move(conn), source, destination, std::move(on_close));
}

Result<std::shared_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  if (name.empty() || name == "system" || name == "mixed")
    return std::shared_ptr<Stack>(std::make_shared<SystemStack>(std::move(options)));
  if (name == kUserSpaceStack) return Error::New("stack " + name + " is not available in this build");
  return Error::New("unknown stack: " + name);
}

}  // namespace quorlane::tun
