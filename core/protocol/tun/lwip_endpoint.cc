#include "core/protocol/tun/lwip_endpoint.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/common/network/as_tuple.h"
#include "core/protocol/tun/lwip_headers.h"
#include "core/protocol/tun/lwip_thread.h"

namespace quorlane::tun {
namespace {

using network::kTuple;

// lwIP's timers need a turn at least this often while connections exist.
constexpr auto kLwipTick = std::chrono::milliseconds(250);
constexpr tcpwnd_size_t kLwipSendBuffer = 4 * TCP_SND_BUF;

// Packets handed to lwIP are copied into blocks of a free list of the
// stack's own, as custom pbufs: lwIP holds a block while it queues the
// segment (out of order, or received and not read yet) and gives it back
// through its free function. Nothing is allocated per packet once the list
// holds enough blocks.
class LwipBlocks {
 public:
  static constexpr size_t kSmall = 2048;
  static constexpr size_t kLarge = 65536;

  pbuf* Take(std::span<const uint8_t> packet) {
    const bool small = packet.size() <= kSmall;
    Block*& free = small ? small_ : large_;
    Block* block = free;
    if (block) {
      free = block->next;
      --(small ? small_count_ : large_count_);
    } else {
      const size_t capacity = small ? kSmall : kLarge;
      block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
      new (block) Block{};
      block->owner = this;
      block->capacity = static_cast<uint32_t>(capacity);
      block->custom.custom_free_function = &LwipBlocks::Free;
    }
    ++outstanding_;
    std::memcpy(block->Data(), packet.data(), packet.size());
    return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_REF, &block->custom, block->Data(),
                               static_cast<u16_t>(packet.size()));
  }

  // The stack closes: the list goes once lwIP gave every block back.
  void Retire() {
    retired_ = true;
    if (outstanding_ == 0) delete this;
  }

  ~LwipBlocks() {
    for (Block* list : {small_, large_})
      while (list) {
        Block* next = list->next;
        ::operator delete(list);
        list = next;
      }
  }

 private:
  // Free blocks kept for reuse, per size.
  static constexpr size_t kKeepSmall = 4096;
  static constexpr size_t kKeepLarge = 64;
  struct Block {
    pbuf_custom custom;
    LwipBlocks* owner = nullptr;
    Block* next = nullptr;
    uint32_t capacity = 0;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  static void Free(pbuf* p) {
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<pbuf_custom*>(p));
    block->owner->Give(block);
  }
  void Give(Block* block) {
    --outstanding_;
    const bool small = block->capacity == kSmall;
    size_t& count = small ? small_count_ : large_count_;
    if (retired_ || count >= (small ? kKeepSmall : kKeepLarge)) {
      ::operator delete(block);
    } else {
      Block*& free = small ? small_ : large_;
      block->next = free;
      free = block;
      ++count;
    }
    if (retired_ && outstanding_ == 0) delete this;
  }

  Block* small_ = nullptr;
  Block* large_ = nullptr;
  size_t small_count_ = 0;
  size_t large_count_ = 0;
  size_t outstanding_ = 0;
  bool retired_ = false;
};

void LwipAddress(const IPBytes& bytes, bool v6, ip_addr_t* out) {
  std::memset(out, 0, sizeof(*out));
  if (v6) {
    IP_SET_TYPE(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(out)->addr, bytes.bytes, 16);
  } else {
    IP_SET_TYPE(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(out)->addr, bytes.bytes, 4);
  }
}

// Whether lwIP's answer to `packet` would go to its loopback: a source of
// 127/8, ::1 or one of the interface's own addresses (and anything too
// short to tell).
bool LwipLoopsBack(std::span<const uint8_t> packet, const bool (&families)[2], const IPBytes (&own)[2]) {
  if (packet.empty()) return true;
  const bool v6 = packet[0] >> 4 == 6;
  if (packet.size() < (v6 ? 40u : 20u)) return true;
  const uint8_t* src = packet.data() + (v6 ? 8 : 12);
  if (!v6 && src[0] == 127) return true;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 && std::memcmp(src, kLoopback6, 16) == 0) return true;
  return families[v6] && std::memcmp(src, own[v6].bytes, v6 ? 16 : 4) == 0;
}

// Whether `packet` (TCP, parsed) carries a sequence number that lies more
// than a quarter of the number space away from what its connection expects
// next. lwIP 2.1 asserts on one half the space away, which aborts the
// process; no segment of a live connection comes anywhere near that.
bool LwipSequenceAbsurd(const Packet& packet) {
  const uint16_t sport = packet.SrcPort();
  const uint16_t dport = packet.DstPort();
  const size_t n = packet.AddrLen();
  for (const tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->remote_port != sport || pcb->local_port != dport || IP_IS_V6_VAL(pcb->remote_ip) != packet.v6()) continue;
    const void* remote = packet.v6() ? static_cast<const void*>(ip_2_ip6(&pcb->remote_ip)->addr)
                                     : static_cast<const void*>(&ip_2_ip4(&pcb->remote_ip)->addr);
    if (std::memcmp(remote, packet.Src(), n) != 0) continue;
    const uint8_t* seq = packet.L4() + 4;
    const uint32_t at = uint32_t{seq[0]} << 24 | uint32_t{seq[1]} << 16 | uint32_t{seq[2]} << 8 | seq[3];
    const uint32_t distance = pcb->rcv_nxt - at;
    return distance > 0x40000000u && distance < 0xc0000000u;
  }
  return false;
}

}  // namespace

struct LwipEndpoint::State {
  Handlers handlers;
  std::weak_ptr<LwipEndpoint> self;
  std::shared_ptr<LwipLease> lease;
  network::Executor executor;
  netif interface {};
  bool interface_added = false;
  tcp_pcb* listeners[2] = {};
  ip_addr_t addresses[2] = {};
  IPBytes own[2];
  bool families[2] = {};
  LwipBlocks* blocks = new LwipBlocks;
  // lwIP's segments, copied out to be rewritten: lwIP keeps its own for
  // retransmission unchanged.
  std::vector<uint8_t> out = std::vector<uint8_t>(65536);
  std::optional<boost::asio::steady_timer> timer;
  std::vector<tcp_pcb*> doomed;
  bool closed = false;

  ~State() { blocks->Retire(); }

  static err_t InitInterface(netif* nif) {
    nif->name[0] = 'q';
    nif->name[1] = 't';
    nif->output = &State::Output4;
    nif->output_ip6 = &State::Output6;
    return ERR_OK;
  }
  static err_t Output4(netif* nif, pbuf* p, const ip4_addr_t*) { return static_cast<State*>(nif->state)->Output(p); }
  static err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) { return static_cast<State*>(nif->state)->Output(p); }

  err_t Output(pbuf* p) {
    if (closed || p->tot_len > out.size()) return ERR_OK;
    const u16_t n = pbuf_copy_partial(p, out.data(), p->tot_len, 0);
    handlers.output({out.data(), n});
    return ERR_OK;
  }

  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto* state = static_cast<State*>(arg);
    const bool v6 = IP_IS_V6_VAL(pcb->remote_ip);
    const uint16_t slot = pcb->remote_port;
    auto self = state->self.lock();
    auto key = self && !state->closed ? state->handlers.admit(slot, v6) : std::nullopt;
    if (!key) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    network::Socksaddr source(FromBytes(key->src, v6), key->sport);
    network::Socksaddr destination(FromBytes(key->dst, v6), key->dport);
    // Its segments leave through this interface whatever lwIP's routes say.
    tcp_bind_netif(pcb, &state->interface);
    // The library's send buffer (64 KiB) is less than the data in flight
    // on one round trip through the device and the client; its segment
    // queue holds four times that.
    pcb->snd_buf = kLwipSendBuffer;
    auto conn = LwipConn::Attach(pcb, state->executor, destination, source);
    // Out of lwIP's call: the handler may close the connection at once,
    // which lwIP does not allow while it accepts.
    boost::asio::post(state->executor, [self = std::move(self), conn, slot, key = *key]() mutable {
      if (self->state_->closed) {
        (void)conn->Close();
        return;
      }
      self->state_->handlers.accepted(std::move(conn), slot, key);
    });
    return ERR_OK;
  }

  bool Ours(const tcp_pcb* pcb) const {
    const int family = IP_IS_V6_VAL(pcb->local_ip) ? 1 : 0;
    return families[family] && ip_addr_cmp(&pcb->local_ip, &addresses[family]);
  }

  // Aborts the pcbs of `list` on this interface (the abort takes them off
  // the list, so they are picked first).
  void AbortAll(tcp_pcb* list) {
    doomed.clear();
    for (tcp_pcb* pcb = list; pcb; pcb = pcb->next)
      if (Ours(pcb)) doomed.push_back(pcb);
    for (tcp_pcb* pcb : doomed) tcp_abort(pcb);
  }

  // Resets what lwIP still holds of this interface's connections.
  void AbortConnections() {
    AbortAll(tcp_active_pcbs);
    AbortAll(tcp_tw_pcbs);
  }

  static network::Task<void> Tick(std::shared_ptr<LwipEndpoint> self) {
    State& state = *self->state_;
    state.timer.emplace(state.executor);
    while (!state.closed) {
      sys_check_timeouts();
      // A connection lwIP closed first waits out TIME_WAIT (two minutes) in
      // a list that every segment's lookup walks; on this link, where
      // nothing is delayed and every connection gets a slot of its own, a
      // tick of it is enough. lwIP frees such a pcb without a reset.
      state.AbortAll(tcp_tw_pcbs);
      const u32_t due = sys_timeouts_sleeptime();
      state.timer->expires_after(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(due), kLwipTick));
      co_await state.timer->async_wait(kTuple);
    }
  }
};

LwipEndpoint::LwipEndpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

LwipEndpoint::~LwipEndpoint() = default;

std::shared_ptr<LwipEndpoint> LwipEndpoint::Create(const network::Executor& candidate, Handlers handlers) {
  auto state = std::make_unique<State>();
  state->handlers = std::move(handlers);
  state->lease = LwipLease::Acquire(candidate);
  state->executor = state->lease->GetExecutor();
  auto endpoint = std::shared_ptr<LwipEndpoint>(new LwipEndpoint(std::move(state)));
  endpoint->state_->self = endpoint;
  return endpoint;
}

const network::Executor& LwipEndpoint::GetExecutor() const { return state_->executor; }

Error LwipEndpoint::Open(const IPBytes& a, bool v6, uint32_t mtu, uint16_t& port) {
  State& s = *state_;
  if (s.closed) return ErrClosed();
  if (!s.interface_added) {
    if (!netif_add_noaddr(&s.interface, &s, &State::InitInterface, ip_input)) return Error::New("add lwip interface");
    s.interface_added = true;
    s.interface.mtu = static_cast<u16_t>(std::min<uint32_t>(mtu, 65535));
    // The addresses are ours to give; lwIP's own (link-local, from
    // router advertisements) would have nowhere to go.
    s.interface.ip6_autoconfig_enabled = 0;
    netif_set_up(&s.interface);
    netif_set_link_up(&s.interface);
  }
  ip_addr_t& address = s.addresses[v6];
  LwipAddress(a, v6, &address);
  s.own[v6] = a;
  s.families[v6] = true;
  if (v6) {
    netif_ip6_addr_set(&s.interface, 0, ip_2_ip6(&address));
    netif_ip6_addr_set_state(&s.interface, 0, IP6_ADDR_PREFERRED);
  } else {
    ip4_addr_t mask, gateway;
    ip4_addr_set_any(&mask);
    ip4_addr_set_any(&gateway);
    netif_set_addr(&s.interface, ip_2_ip4(&address), &mask, &gateway);
  }
  tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return Error::New("lwip tcp listener: out of memory");
  tcp_bind_netif(pcb, &s.interface);
  if (err_t err = tcp_bind(pcb, &address, 0); err != ERR_OK) {
    tcp_close(pcb);
    return Error::New("lwip tcp listener: bind failed (" + std::to_string(err) + ")");
  }
  port = pcb->local_port;
  err_t err = ERR_OK;
  tcp_pcb* listener = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (!listener) {
    tcp_close(pcb);
    return Error::New("lwip tcp listener: listen failed (" + std::to_string(err) + ")");
  }
  tcp_arg(listener, &s);
  tcp_accept(listener, &State::Accept);
  s.listeners[v6] = listener;
  return {};
}

void LwipEndpoint::Input(std::span<const uint8_t> packet) {
  State& s = *state_;
  if (s.closed || !s.interface_added || packet.empty()) return;
  // lwIP answers a segment from the interface's own address or from a
  // loopback address through its loopback, which this build of lwIP hands
  // to its own thread, which does not run here: such a segment would abort
  // the process. The stack's segments come from B, so it sends none.
  if (LwipLoopsBack(packet, s.families, s.own)) return;
  Packet parsed;
  if (!parsed.Parse({const_cast<uint8_t*>(packet.data()), packet.size()}) || parsed.Protocol() != kProtoTCP ||
      !parsed.HasPorts() || LwipSequenceAbsurd(parsed))
    return;
  pbuf* p = s.blocks->Take(packet);
  if (p && s.interface.input(p, &s.interface) != ERR_OK) pbuf_free(p);
}

void LwipEndpoint::StartTimers(network::TaskGroup& tasks) {
  tasks.Spawn(state_->executor, State::Tick(shared_from_this()), [self = shared_from_this()] {
    if (self->state_->timer) self->state_->timer->cancel();
  });
}

void LwipEndpoint::Close() {
  State& s = *state_;
  if (s.closed) return;
  for (tcp_pcb*& listener : s.listeners)
    if (listener) {
      tcp_arg(listener, nullptr);
      tcp_close(listener);
      listener = nullptr;
    }
  // The resets still go out: a client must not wait on a connection that
  // is gone.
  s.AbortConnections();
  s.closed = true;
  if (s.interface_added) netif_remove(&s.interface);
  s.interface_added = false;
  if (s.timer) s.timer->cancel();
}

}  // namespace quorlane::tun
