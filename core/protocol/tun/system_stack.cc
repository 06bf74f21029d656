/*
 * Reads IP packets from the queues of a TUN device, turns TCP connections around to a kernel
 * listener by rewriting addresses, and gives UDP and ICMP echo flows to the handler. A packet goes
 * from ReadTask through HandlePacket to the code for its protocol; a true result comes back up and
 * makes ReadTask write the same buffer to the device. An accepted connection finds its flow by its
 * peer port, which is the TcpNat slot, and goes on through ServeAccepted and HandOver to the
 * handler. The flow tables of a queue belong to its executor's thread, so work from other threads
 * is posted there instead of taking a lock. Start opens the families before it steers the queues,
 * as steering needs their second addresses, and sizes the TCP table once the queue count is
 * settled.
 */
#include "core/protocol/tun/system_stack.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "core/adapter/rule.h"
#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/tcp_conn.h"
#include "core/protocol/tun/steering.h"
#include "core/protocol/tun/user_space_stack.h"
#include "core/transport/listener/socket.h"

namespace quorlane::tun {
namespace {

namespace asio = boost::asio;
using network::kTuple;
// Packets read per readiness wait before the task lets others run.
constexpr int kReadBatch = 64;
// Flows beyond this many (over all queues) are dropped until others time
// out.
constexpr size_t kMaxUdpFlows = 4096;
// Both limits are split evenly over the queues, so no count is shared between threads: with 4
// queues, one queue holds at most 1024 UDP flows and 256 echo flows.
constexpr size_t kMaxIcmpFlows = 1024;

// The address after `prefix.addr`, when it lies in the prefix; a /31 or
// /32 leaves no room for a second address of the stack's own.
std::optional<IPBytes> SecondAddress(const corvane::platform::TunPrefix& prefix) {
  const int width = prefix.addr.is_v4() ? 32 : 128;
  // For IPv4 the longest prefix let through is /30 (31 >= 32 - 1 is refused), for IPv6 it is /126.
  if (prefix.bits >= width - 1) return std::nullopt;
  auto next = corvane::platform::NextInPrefix(prefix);
  if (!next) return std::nullopt;
  return ToBytes(*next);
}

}  // namespace

uint32_t StackQueues(const Context& ctx) {
  // A TUN stack reads and relays on every thread the pool may have: it
  // starts them all now rather than waiting for load.
  auto& pool = network::IoPoolFromContext(ctx);
  pool.Reserve(pool.MaxSize());
  // Half the threads read queues and the rest are left for relays: a pool of 8 gives 4 queues. A
  // pool of one would give 0, which is raised to 1, and reading and relaying then share the
  // thread.
  return static_cast<uint32_t>(std::max<size_t>(pool.Size() / 2, 1));
}

SystemStack::SystemStack(StackOptions options)
    : options_(std::move(options)) {}

// The read and accept tasks hold a shared pointer to the stack, so this cannot run while one of
// them still lives. After an earlier Close the call does nothing.
SystemStack::~SystemStack() { (void)Close(); }

// A family without prefixes stays disabled, which is no error. Only the first prefix supplies A
// and B; the loopback list is kept as bytes to compare with packet headers directly.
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
  family.a = ToBytes(first.addr);
  family.b = *second;
  if (Error err = OpenTcp(family, v6)) return err;
  // Set only once the listener is open: HandleTcp drops the TCP packets of a disabled family, and
  // SteerQueues passes no address for it.
  family.enabled = true;
  return {};
}

Error SystemStack::OpenTcp(Family& family, bool v6) {
  listener::ListenSocketOptions listen;
  listen.listen.listen = option::AddressValue{FromBytes(family.a, v6)};
  // Port 0 lets the kernel pick a free port, which is read back below because HandleTcp writes it
  // into the rewritten packets.
  listen.listen.listen_port = 0;
  auto acceptor = listener::OpenTCP(network::IoPoolFromContext(options_.ctx).Next(), listen);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  family.port = (*acceptor)->local_endpoint(ec).port();
  family.acceptor = *acceptor;
  return {};
}

// Neither step can fail the start: without steering the device goes on with one queue, and without
// the kernel turn-around the packets are rewritten in user space.
void SystemStack::PrepareQueues() {
  SteerQueues();
  TurnAroundInKernel();
}

// Queue i runs on pool thread i. RelayExecutor relies on this when it counts the first
// queues_.size() threads as taken.
network::Executor SystemStack::QueueExecutor(uint32_t index) {
  return network::IoPoolFromContext(options_.ctx).At(index);
}

// The kernel's TCP receives the packet by its being written back into the device, so the answer is
// true for all packets.
bool SystemStack::DeliverTcp(Packet&, bool) { return true; }

void SystemStack::StartTcp() {
  for (Family* family : {&inet4_, &inet6_})
    if (family->acceptor)
      tasks_.Spawn(family->acceptor->get_executor(), AcceptTask(shared_from_this(), family->acceptor, family == &inet6_));
}

void SystemStack::CloseTcp() {
  if (turn_around_) turn_around_->Detach();
  for (Family* family : {&inet4_, &inet6_}) {
    if (!family->acceptor) continue;
    auto acceptor = family->acceptor;
    // On an I/O thread other than the acceptor's, listening is ended right here, so no more
    // connections come in even if the close has yet to run on its own thread.
    if (network::OnIoThread() && !network::OnThreadOf(acceptor->get_executor()))
      ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    // An acceptor must not be used from two threads at once, and AcceptTask may be waiting on it,
    // so it is closed on its own thread. The captured pointer keeps it alive until then.
    network::RunOnThreadOf(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
}

Error SystemStack::Start() {
  if (started_) return {};
  started_ = true;
  const auto& device_options = options_.device->Options();
  if (Error err = OpenFamily(inet4_, device_options.inet4_address, device_options.inet4_loopback_address, false))
    return err;
  if (Error err = OpenFamily(inet6_, device_options.inet6_address, device_options.inet6_loopback_address, true))
    return err;
  PrepareQueues();
  // Read after PrepareQueues, which may have cut the device down to one queue.
  const auto& fds = options_.device->QueueFds();
  const auto queues = static_cast<uint32_t>(fds.size());
  // One shard per queue, to agree with the steering program: with 4 queues, queue 2 hands out
  // slots that leave remainder 2 when divided by 4, and the replies to those slots come back to
  // queue 2.
  tcp_nat_ = std::make_shared<TcpNat>(queues);
  vnet_len_ = options_.device->VnetHeaderLen();
  for (uint32_t i = 0; i < queues; ++i) {
    // The stream descriptor closes what it holds, so it gets a duplicate and the device keeps its
    // own.
    int fd = ::dup(fds[i]);
    if (fd < 0) return Error::New(std::string("duplicate tun descriptor: ") + std::strerror(errno));
    auto queue = std::make_unique<Queue>();
    queue->index = i;
    queue->executor = QueueExecutor(i);
    queue->device.emplace(queue->executor, fd);
    queues_.push_back(std::move(queue));
  }
  int writer_fd = ::dup(fds.front());
  if (writer_fd < 0) return Error::New(std::string("duplicate tun descriptor: ") + std::strerror(errno));
  device_writer_ = std::make_shared<DeviceWriter>(writer_fd, vnet_len_);
  // The tasks start only when queues_ and the writer are complete, since they read both without a
  // lock. The queues are held by pointer, so the references given here stay valid.
  for (auto& queue : queues_) tasks_.Spawn(queue->executor, ReadTask(shared_from_this(), *queue));
  StartTcp();
  return {};
}

void SystemStack::SteerQueues() {
  auto* device = options_.device;
  if (device->QueueFds().size() < 2) return;
  auto program = LoadSteeringProgram(inet4_.enabled ? std::optional(inet4_.b) : std::nullopt,
                                     inet6_.enabled ? std::optional(inet6_.b) : std::nullopt);
  // A program that did not load and one the device did not take end the same way, in the fallback
  // to one queue.
  Error err = program ? device->SetSteering(*program) : program.error();
  if (program) ::close(*program);
  if (!err) return;
  options_.logger->Warn("tun reads one queue: ", err.Text());
  // With one queue every slot modulo 1 is 0, so replies and flows stay together without a program.
  device->KeepOneQueue();
}

void SystemStack::TurnAroundInKernel() {
  auto turn = TurnAround::Create(options_.device->Index());
  Error err = turn ? (*turn)->Attach() : turn.error();
  if (err) {
    options_.logger->Warn("tun turns every TCP packet around in user space: ", err.Text());
    return;
  }
  // Stored only after a successful attach, so a null pointer tells ServeAccepted that the kernel
  // path is not there.
  turn_around_ = std::move(*turn);
}

network::Executor SystemStack::RelayExecutor() {
  auto& pool = network::IoPoolFromContext(options_.ctx);
  const size_t reserved = queues_.size();
  if (pool.Size() <= reserved) return pool.Next();
  // With 8 threads and 4 queues, successive calls give threads 4, 5, 6, 7 and then 4 again. The
  // counter only spreads load and orders nothing, so relaxed is enough.
  return pool.At(reserved + next_relay_.fetch_add(1, std::memory_order_relaxed) % (pool.Size() - reserved));
}

Error SystemStack::Close() {
  // Set before anything is closed, so that the loops see it when their waits fail. A second caller
  // returns at once, without waiting for the first.
  if (closed_.exchange(true)) return {};
  CloseTcp();
  for (auto& queue : queues_) {
    network::RunOnThreadOf(queue->executor, [q = queue.get()] {
      boost::system::error_code ec;
      q->device->close(ec);
      // The table is emptied before its flows close, so an erase that a closing flow posts later
      // finds no entry.
      auto flows = std::move(q->udp_flows);
      for (auto& [key, flow] : flows) (void)flow->Close();
      for (auto& [key, route] : q->icmp_flows) route->Close();
      q->icmp_flows.clear();
    });
  }
  // Closing their connections ends the flows being routed.
  tasks_.StopAll();
  // Waiting on an I/O thread could block the very thread a task needs to finish, so there Close
  // returns without waiting.
  if (!network::OnIoThread() && !tasks_.Wait()) return Error::New("tun stack tasks did not end");
  return {};
}

// The unused self lives in the coroutine frame and keeps the stack, and with it the queue, alive
// while the task is suspended.
network::Task<void> SystemStack::ReadTask(std::shared_ptr<SystemStack> self, Queue& queue) {
  (void)self;
  // Segments of the offload come up to 64 KiB whatever the MTU.
  const size_t mtu = options_.device->SegmentationOffload() ? 65535 : options_.device->Options().mtu;
  // An MTU of 1280 is raised to 1500, giving 1564 bytes after the offload header; an MTU of 9000
  // gives 9064.
  const size_t size = vnet_len_ + std::max<size_t>(mtu, 1500) + 64;
  std::vector<uint8_t> buffer(size);
  const int fd = queue.device->native_handle();
  while (!closed_.load(std::memory_order_acquire)) {
    auto [ec] = co_await queue.device->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec) break;
    // One clock reading serves the whole batch; the timeouts it is compared with are seconds or
    // longer.
    const auto now = TcpNat::Clock::now();
    for (int i = 0; i < kReadBatch; ++i) {
      // Reading until EAGAIN needs a non-blocking descriptor; a duplicate shares that flag with
      // the descriptor it was made from.
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && !closed_.load()) options_.logger->Error("read tun: ", std::strerror(errno));
        break;
      }
      // Keeps the subtraction below from wrapping around on a read shorter than the offload
      // header.
      if (static_cast<size_t>(n) < vnet_len_) continue;
      const bool partial = vnet_len_ && (buffer[0] & corvane::platform::kVnetNeedsChecksum);
      std::span<uint8_t> packet(buffer.data() + vnet_len_, static_cast<size_t>(n) - vnet_len_);
      if (HandlePacket(queue, packet, now, partial)) {
        // The device takes whole packets, the offload header unchanged in
        // front (the headers keep their lengths); a full queue drops the
        // packet, which the sender's own TCP or the application recovers
        // from.
        (void)!::write(fd, buffer.data(), static_cast<size_t>(n));
      }
    }
  }
}

// Only TCP can return true. UDP and ICMP packets are consumed here, and what does not parse or
// fits no case is dropped.
bool SystemStack::HandlePacket(Queue& queue, std::span<uint8_t> data, TcpNat::Clock::time_point now,
                               bool partial_checksum) {
  Packet packet;
  if (!packet.Parse(data)) return false;
  if (packet.Protocol() == kProtoTCP && packet.HasPorts()) return HandleTcp(queue, packet, now, partial_checksum);
  if (packet.Protocol() == kProtoUDP && packet.HasPorts())
    HandleUdp(queue, packet, now);
  else if (packet.Protocol() == (packet.v6() ? kProtoICMPv6 : kProtoICMP))
    HandleIcmp(queue, packet);
  return false;
}

void SystemStack::HandleIcmp(Queue& queue, Packet& packet) {
  // Echo requests only; the kernel's own answers need nothing of us.
  if (packet.L4Len() < 8 || packet.L4()[0] != (packet.v6() ? 128 : 8)) return;
  FlowKey key;
  key.src = packet.SrcBytes();
  key.dst = packet.DstBytes();
  // The echo identifier stands in the place of a source port, so two pings between the same hosts
  // are separate flows.
  key.sport = Load16(packet.L4() + 4);
  key.v6 = packet.v6();
  const std::span<const uint8_t> whole(packet.Data(), packet.Len());
  auto& icmp_flows = queue.icmp_flows;
  const size_t max_flows = kMaxIcmpFlows / queues_.size();
  if (auto it = icmp_flows.find(key); it != icmp_flows.end()) {
    if (!it->second->IsClosed()) {
      (void)it->second->WritePacket(whole);  // an echo that cannot be sent is lost, as on a wire
      return;
    }
    // A closed route is replaced at once by asking the handler again with this packet.
    icmp_flows.erase(it);
  }
  // Closed entries are swept only when the table is full, which spares the usual new flow a walk
  // through it.
  if (icmp_flows.size() >= max_flows)
    std::erase_if(icmp_flows, [](const auto& entry) { return entry.second->IsClosed(); });
  auto handler = options_.handler.lock();
  if (!handler || icmp_flows.size() >= max_flows) return;
  // A refused echo, or one no outbound routes directly, goes unanswered.
  auto result = handler->PrepareConnection(constant::Network::kICMP, packet.SrcAddr(), packet.DstAddr(), device_writer_,
                                           options_.udp_timeout);
  if (result.err || !result.destination) return;
  icmp_flows.emplace(key, result.destination);
  (void)result.destination->WritePacket(whole);  // lost if it cannot be sent
}

void SystemStack::HandleUdp(Queue& queue, Packet& packet, TcpNat::Clock::time_point now) {
  FlowKey key;
  key.src = packet.SrcBytes();
  key.dst = packet.DstBytes();
  key.sport = packet.SrcPort();
  key.dport = packet.DstPort();
  key.v6 = packet.v6();
  // The smaller of the header's length and the bytes present counts: a field of 1200 with 500
  // bytes there gives 500. The check below must come before the 8 header bytes are taken off, or
  // the unsigned length would wrap.
  const size_t udp_len = std::min<size_t>(Load16(packet.L4() + 4), packet.L4Len());
  if (udp_len < 8) return;
  std::span<const uint8_t> payload(packet.L4() + 8, udp_len - 8);
  auto& flows = queue.udp_flows;
  if (auto it = flows.find(key); it != flows.end()) {
    (void)it->second->Push(payload, now);  // a full queue drops it, as a busy link would
    return;
  }
  auto handler = options_.handler.lock();
  std::shared_ptr<adapter::PreMatchedFlow> pre_matched;
  // The limit is tested before Admit, so a new flow beyond it is dropped silently, without asking
  // the handler or sending a refusal.
  if (!handler || flows.size() >= kMaxUdpFlows / queues_.size() ||
      !Admit(queue, constant::Network::kUDP, packet, *handler, pre_matched))
    return;
  std::weak_ptr<SystemStack> weak = weak_from_this();
  // The flow's own thread relays it; the table stays the packet thread's.
  auto forget = [weak, q = &queue](const FlowKey& closed) {
    // Until this erase runs, the closed flow still holds its key and takes the packets for it, so
    // no second flow can be made that the erase would remove by mistake.
    asio::post(q->executor, [weak, q, closed] {
      if (auto self = weak.lock()) q->udp_flows.erase(closed);
    });
  };
  auto flow = std::make_shared<UdpFlow>(RelayExecutor(), device_writer_, queue.datagram_pool, key,
                                        options_.device->Options().mtu, options_.udp_timeout, std::move(forget));
  flows.emplace(key, flow);
  (void)flow->Push(payload, now);  // an empty queue has room
  // The flow is routed on a task of the stack's, to its end; Close ends
  // it by closing the flow.
  auto route = [](std::shared_ptr<Handler> handler, Context ctx, network::PacketConnPtr flow,
                  adapter::FlowEnds ends) -> network::Task<void> {
    (void)co_await handler->NewPacketFlow(std::move(ctx), std::move(flow), std::move(ends));
  };
  adapter::FlowEnds ends{packet.SrcAddr(), packet.DstAddr(), std::move(pre_matched)};
  // One reference goes to the route and one to the stop callback, which closes the flow when the
  // tasks are stopped.
  network::PacketConnPtr routed = flow;
  tasks_.Spawn(flow->GetExecutor(),
               route(std::move(handler), log::ContextWithNewID(options_.ctx), routed, std::move(ends)),
               [routed] { (void)routed->Close(); });
}

bool SystemStack::HandleTcp(Queue& queue, Packet& packet, TcpNat::Clock::time_point now, bool partial_checksum) {
  Family& family = packet.v6() ? inet6_ : inet4_;
  if (!family.enabled) return false;
  const size_t n = packet.AddrLen();
  // A reply to a turned-around connection: from our listener, or for a
  // loopback flow from the machine's own service on the original port.
  if (std::memcmp(packet.Src(), family.a.bytes, n) == 0 && std::memcmp(packet.Dst(), family.b.bytes, n) == 0)
    return ReturnTcp(packet, family, now, partial_checksum);
  FlowKey key;
  key.src = packet.SrcBytes();
  key.dst = packet.DstBytes();
  key.sport = packet.SrcPort();
  key.dport = packet.DstPort();
  key.v6 = packet.v6();
  const uint8_t flags = packet.TcpFlags();
  // Only a SYN without ACK opens a connection; a SYN-ACK must belong to a flow that already has a
  // slot.
  const bool syn = (flags & kTcpSyn) && !(flags & kTcpAck);
  const bool loopback = !family.loopback.empty() && IsLoopback(family, packet);
  std::shared_ptr<adapter::PreMatchedFlow> pre_matched;
  // Contains keeps a repeated SYN of a flow that has a slot from asking the handler again.
  // Loopback flows never ask it.
  if (syn && !loopback && !tcp_nat_->Contains(key, queue.index)) {
    auto handler = options_.handler.lock();
    if (!handler || !Admit(queue, constant::Network::kTCP, packet, *handler, pre_matched)) return false;
  }
  auto slot = tcp_nat_->Lookup(key, syn, now, loopback, queue.index);
  // No slot means a packet of an unknown connection that is not a SYN, or a shard with no slot to
  // reuse; both are dropped.
  if (!slot) return false;
  // Must happen before the packet is delivered: the accept that takes this up may follow at once
  // on another thread.
  if (pre_matched) tcp_nat_->HoldPreMatched(*slot, std::move(pre_matched));
  // A packet from client port 50000 to server port 443 leaves as B:slot to A:listener port, or for
  // loopback as B:slot to A:443. ReturnTcp undoes this, so the client sees a reply from the
  // server's address and port 443.
  packet.Rewrite(family.b.bytes, *slot, family.a.bytes, loopback ? key.dport : family.port, partial_checksum);
  // A loopback flow goes to the machine's own service, in the kernel.
  return loopback || DeliverTcp(packet, partial_checksum);
}

bool SystemStack::ReturnTcp(Packet& packet, const Family& family, TcpNat::Clock::time_point now,
                            bool partial_checksum) {
  const uint16_t slot = packet.DstPort();
  const FlowKey* key = tcp_nat_->Reverse(slot, packet.v6(), now);
  // The source port must be the one the slot's packets were sent to, so other traffic from A to B
  // is not rewritten as a reply.
  if (!key || packet.SrcPort() != (tcp_nat_->Loopback(slot) ? key->dport : family.port)) return false;
  packet.Rewrite(key->dst.bytes, key->dport, key->src.bytes, key->sport, partial_checksum);
  return true;
}

bool SystemStack::IsLoopback(const Family& family, const Packet& packet) {
  for (const auto& addr : family.loopback)
    if (std::memcmp(packet.Dst(), addr.bytes, packet.AddrLen()) == 0) return true;
  return false;
}

bool SystemStack::Admit(Queue& queue, constant::Network network, const Packet& packet, Handler& handler,
                        std::shared_ptr<adapter::PreMatchedFlow>& flow) {
  adapter::PreMatchResult result = handler.PrepareConnection(network, packet.SrcAddr(), packet.DstAddr(), nullptr, {});
  const Error& err = result.err;
  if (!err) {
    flow = std::move(result.flow);
    return true;
  }
  // A drop rule gets silence; any other refusal is answered with a reset for TCP or a
  // port-unreachable message for UDP.
  if (err.Is(adapter::ErrDropByRule())) return false;
  // The buffer belongs to the queue and is used on its thread only, so a refusal needs no
  // allocation and no lock.
  uint8_t* out = queue.refusal.data();
  const size_t n = packet.Protocol() == kProtoTCP ? BuildTcpReset(packet, out) : BuildPortUnreachable(packet, out);
  (void)device_writer_->WriteParts({out, n}, {});
  return false;
}

network::Task<void> SystemStack::AcceptTask(std::shared_ptr<SystemStack> self,
                                            std::shared_ptr<asio::ip::tcp::acceptor> acceptor, bool v6) {
  (void)self;
  while (!closed_.load(std::memory_order_acquire)) {
    // Chosen before the accept, because the new socket is bound to this executor from the start
    // while the acceptor stays on its own.
    auto relay = RelayExecutor();
    auto [ec, socket] = co_await acceptor->async_accept(relay, kTuple);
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
  // The rewritten SYN came from B:slot, so the port the kernel reports for the peer is the slot
  // itself.
  const uint16_t slot = peer.port();
  // Moves the slot from pending to active, which works once per connection. Someone connecting to
  // the listener directly has no pending slot behind its port and is turned away.
  auto key = tcp_nat_->Accept(slot, v6);
  if (!key) return;  // not one of ours: the socket closes
  auto conn = network::TcpConn::Make(std::move(socket));
  // Its receive side's kernel work already runs on the packet thread.
  conn->PreferSplice();
  // From here on the kernel carries the flow's packets (but for the
  // handshake's last and the closing ones) when it can.
  const Family& family = v6 ? inet6_ : inet4_;
  // The connection as the listener sees it, B:slot to A:port; the copy brings the address family
  // along.
  FlowKey inner = *key;
  inner.src = family.b;
  inner.sport = slot;
  inner.dst = family.a;
  inner.dport = family.port;
  std::weak_ptr<TurnAround> turn;
  if (turn_around_ && turn_around_->Add(*key, inner)) {
    // Packets carried by the kernel no longer refresh the slot's last_seen, so without this mark a
    // live connection would look idle after two hours and lose its slot.
    tcp_nat_->Offload(slot);
    turn = turn_around_;
  }
  HandOver(std::move(conn), slot, *key, std::move(turn), inner);
}

void SystemStack::HandOver(network::ConnPtr conn, uint16_t slot, const FlowKey& key, std::weak_ptr<TurnAround> turn,
                           const FlowKey& inner) {
  network::Socksaddr source(FromBytes(key.src, key.v6), key.sport);
  network::Socksaddr destination(FromBytes(key.dst, key.v6), key.dport);
  // The slot and the kernel's entries go back when the routing ends, or
  // else when its task is let go without ending (an offloaded slot is
  // otherwise never taken back).
  struct Ending {
    // Weak pointers, so a routing that outlasts the stack does not keep its tables alive.
    std::weak_ptr<TcpNat> nat;
    std::weak_ptr<TurnAround> turn;
    uint16_t slot;
    FlowKey client, inner;
    std::atomic<bool> done{false};
    void Finish() {
      // The route calls this at its end and the destructor calls it again. A second Release could
      // close the slot under a new connection that has taken it since.
      if (done.exchange(true)) return;
      // The kernel's entries go before the slot, so a connection that reuses the slot cannot meet
      // the old ones.
      if (auto kernel = turn.lock()) kernel->Remove(client, inner);
      if (auto table = nat.lock()) table->Release(slot);
    }
    ~Ending() { Finish(); }
  };
  auto ending = std::shared_ptr<Ending>(new Ending{tcp_nat_, std::move(turn), slot, key, inner});
  auto handler = options_.handler.lock();
  // Taken out even when the handler is gone, so it does not stay behind in the slot.
  std::shared_ptr<adapter::PreMatchedFlow> pre_matched = tcp_nat_->TakePreMatched(slot);
  if (!handler) return;  // the ending gives the slot back
  // The connection is routed on a task of the stack's, to its end; Close
  // ends it by resetting the connection.
  auto route = [](std::shared_ptr<Handler> handler, Context ctx, network::ConnPtr conn, adapter::FlowEnds ends,
                  std::shared_ptr<Ending> ending) -> network::Task<void> {
    (void)co_await handler->NewStream(std::move(ctx), std::move(conn), std::move(ends));
    ending->Finish();
  };
  network::ConnPtr stop = conn;
  // Read before the call below, which moves conn away in an argument; the order in which arguments
  // are evaluated is not fixed.
  auto executor = conn->GetExecutor();
  tasks_.Spawn(executor,
               route(std::move(handler), log::ContextWithNewID(options_.ctx), std::move(conn),
                     adapter::FlowEnds{source, destination, std::move(pre_matched)}, std::move(ending)),
               [stop = std::move(stop)] {
                 // Must come before the Close, which then resets the connection instead of ending
                 // it in the orderly way.
                 network::ResetWhenClosed(*stop);
                 (void)stop->Close();
               });
}

// An empty name picks the user-space stack when all networks are included and the system stack
// otherwise. Asking for "system" or "mixed" with all networks is an error, not a silent switch.
Result<std::shared_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  const bool all = options.include_all_networks;
  if (name == kUserSpaceStack || (name.empty() && all))
    return std::shared_ptr<Stack>(std::make_shared<UserSpaceStack>(std::move(options)));
  if (name.empty() || name == "system" || name == "mixed") {
    if (all) return Error::New("stack " + name + " cannot include all networks");
    return std::shared_ptr<Stack>(std::make_shared<SystemStack>(std::move(options)));
  }
  return Error::New("unknown stack: " + name);
}

}  // namespace quorlane::tun
