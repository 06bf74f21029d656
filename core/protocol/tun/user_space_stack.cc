#include "core/protocol/tun/user_space_stack.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/common/log/logger.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/io_pool.h"
#include "core/protocol/tun/lwip_conn.h"
#include "core/protocol/tun/lwip_headers.h"
#include "core/protocol/tun/lwip_thread.h"

namespace quorlane::tun {
namespace {

using network::kTuple;

// lwIP's timers need a turn at least this often while connections exist.
constexpr auto kLwipTick = std::chrono::milliseconds(250);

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
    return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_REF, &block->custom,
                               block->Data(), static_cast<u16_t>(packet.size()));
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

// The TCP checksum of a packet whose checksum field holds only the pseudo
// header's sum (the device left the rest to the receiver), made whole:
// lwIP checks every checksum.
void CompleteTcpChecksum(Packet& packet) {
  uint8_t* field = packet.L4() + 16;
  Store16(field, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, packet.L4(), packet.L4Len()))));
}

}  // namespace

struct UserSpaceStack::Lwip : std::enable_shared_from_this<UserSpaceStack::Lwip> {
  UserSpaceStack* stack = nullptr;
  std::shared_ptr<LwipLease> lease;
  network::Executor executor;
  netif interface{};
  bool interface_added = false;
  tcp_pcb* listeners[2] = {};
  ip_addr_t addresses[2] = {};
  bool families[2] = {};
  LwipBlocks* blocks = new LwipBlocks;
  // lwIP's packets, copied out to be rewritten: lwIP keeps its own for
  // retransmission unchanged.
  std::vector<uint8_t> out = std::vector<uint8_t>(65536);
  std::optional<boost::asio::steady_timer> timer;
  bool closed = false;

  ~Lwip() { blocks->Retire(); }

  static err_t InitInterface(netif* nif) {
    nif->name[0] = 'q';
    nif->name[1] = 't';
    nif->output = &Lwip::Output4;
    nif->output_ip6 = &Lwip::Output6;
    return ERR_OK;
  }
  static err_t Output4(netif* nif, pbuf* p, const ip4_addr_t*) { return static_cast<Lwip*>(nif->state)->Output(p); }
  static err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) { return static_cast<Lwip*>(nif->state)->Output(p); }

  err_t Output(pbuf* p) {
    if (closed || p->tot_len > out.size()) return ERR_OK;
    const u16_t n = pbuf_copy_partial(p, out.data(), p->tot_len, 0);
    Packet packet;
    // Only the listeners' connections leave; lwIP's own messages (router
    // solicitations, group reports) have nowhere to go.
    if (!packet.Parse({out.data(), n}) || packet.Protocol() != kProtoTCP || !packet.HasPorts()) return ERR_OK;
    if (stack->ReturnTcp(packet, stack->FamilyOf(packet.v6()), TcpNat::Clock::now(), false))
      (void)stack->Writer()->WritePacket({packet.Data(), packet.Len()});  // a full device drops it; TCP resends
    return ERR_OK;
  }

  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto* lwip = static_cast<Lwip*>(arg);
    const bool v6 = IP_IS_V6_VAL(pcb->remote_ip);
    const uint16_t slot = pcb->remote_port;
    auto key = lwip->stack->Nat()->Accept(slot, v6);
    if (!key || lwip->closed) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    network::Socksaddr source(FromBytes(key->src, v6), key->sport);
    network::Socksaddr destination(FromBytes(key->dst, v6), key->dport);
    // Its segments leave through this interface whatever lwIP's routes say.
    tcp_bind_netif(pcb, &lwip->interface);
    auto conn = LwipConn::Attach(pcb, lwip->executor, destination, source);
    // Out of lwIP's call: the handler may close the connection at once,
    // which lwIP does not allow while it accepts.
    boost::asio::post(lwip->executor, [self = lwip->shared_from_this(), conn, slot, key = *key]() mutable {
      if (self->closed) {
        (void)conn->Close();
        return;
      }
      self->stack->HandOver(std::move(conn), slot, key, {}, key);
    });
    return ERR_OK;
  }

  Error Open(const IPBytes& a, bool v6, uint32_t mtu, uint16_t* port) {
    if (!interface_added) {
      if (!netif_add_noaddr(&interface, this, &Lwip::InitInterface, ip_input)) return Error::New("add lwip interface");
      interface_added = true;
      interface.mtu = static_cast<u16_t>(std::min<uint32_t>(mtu, 65535));
      interface.ip6_autoconfig_enabled = 0;
      netif_set_up(&interface);
      netif_set_link_up(&interface);
    }
    ip_addr_t& address = addresses[v6];
    LwipAddress(a, v6, &address);
    families[v6] = true;
    if (v6) {
      netif_ip6_addr_set(&interface, 0, ip_2_ip6(&address));
      netif_ip6_addr_set_state(&interface, 0, IP6_ADDR_PREFERRED);
    } else {
      ip4_addr_t mask, gateway;
      ip4_addr_set_any(&mask);
      ip4_addr_set_any(&gateway);
      netif_set_addr(&interface, ip_2_ip4(&address), &mask, &gateway);
    }
    tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return Error::New("lwip tcp listener: out of memory");
    tcp_bind_netif(pcb, &interface);
    if (err_t err = tcp_bind(pcb, &address, 0); err != ERR_OK) {
      tcp_close(pcb);
      return Error::New("lwip tcp listener: bind failed (" + std::to_string(err) + ")");
    }
    *port = pcb->local_port;
    err_t err = ERR_OK;
    tcp_pcb* listener = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    if (!listener) {
      tcp_close(pcb);
      return Error::New("lwip tcp listener: listen failed (" + std::to_string(err) + ")");
    }
    tcp_arg(listener, this);
    tcp_accept(listener, &Lwip::Accept);
    listeners[v6] = listener;
    return {};
  }

  // Resets what lwIP still holds of this interface's connections.
  void AbortConnections() {
    for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
      for (bool again = true; again;) {
        again = false;
        for (tcp_pcb* pcb = *list; pcb; pcb = pcb->next) {
          const int family = IP_IS_V6_VAL(pcb->local_ip) ? 1 : 0;
          if (!families[family] || !ip_addr_cmp(&pcb->local_ip, &addresses[family])) continue;
          tcp_abort(pcb);  // changes the list
          again = true;
          break;
        }
      }
    }
  }

  void Close() {
    if (closed) return;
    closed = true;
    for (tcp_pcb*& listener : listeners)
      if (listener) {
        tcp_arg(listener, nullptr);
        tcp_close(listener);
        listener = nullptr;
      }
    AbortConnections();
    if (interface_added) netif_remove(&interface);
    interface_added = false;
    if (timer) timer->cancel();
  }

  static network::Task<void> Tick(std::shared_ptr<Lwip> lwip) {
    lwip->timer.emplace(lwip->executor);
    while (!lwip->closed) {
      sys_check_timeouts();
      const u32_t due = sys_timeouts_sleeptime();
      const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(due), kLwipTick);
      lwip->timer->expires_after(wait);
      co_await lwip->timer->async_wait(kTuple);
    }
  }
};

UserSpaceStack::UserSpaceStack(StackOptions options) : SystemStack(std::move(options)) {}

UserSpaceStack::~UserSpaceStack() { (void)Close(); }

Error UserSpaceStack::OpenTcp(Family& family, bool v6) {
  if (!lwip_) {
    lwip_ = std::make_shared<Lwip>();
    lwip_->stack = this;
    lwip_->lease = LwipLease::Acquire(network::IoPoolFromContext(Options().ctx).Next());
    lwip_->executor = lwip_->lease->GetExecutor();
  }
  Error err;
  uint16_t port = 0;
  const uint32_t mtu = Options().device->Options().mtu;
  auto lwip = lwip_;
  if (!network::RunOnThreadOf(lwip->executor, [&] { err = lwip->Open(family.a, v6, mtu, &port); }))
    return Error::New("the user-space stack must be started off the I/O threads");
  if (err) return err;
  family.port = port;
  return {};
}

void UserSpaceStack::PrepareQueues() {
  // lwIP runs on one thread, so one queue feeds it.
  Options().device->KeepOneQueue();
}

network::Executor UserSpaceStack::QueueExecutor(uint32_t) { return lwip_->executor; }

bool UserSpaceStack::DeliverTcp(Packet& packet, bool partial_checksum) {
  if (partial_checksum) CompleteTcpChecksum(packet);
  Lwip& lwip = *lwip_;
  pbuf* p = lwip.blocks->Take({packet.Data(), packet.Len()});
  if (p && lwip.interface.input(p, &lwip.interface) != ERR_OK) pbuf_free(p);
  return false;
}

void UserSpaceStack::StartTcp() {
  auto lwip = lwip_;
  timers_.Spawn(lwip->executor, Lwip::Tick(lwip), [lwip] {
    if (lwip->timer) lwip->timer->cancel();
  });
}

void UserSpaceStack::CloseTcp() {
  if (!lwip_) return;
  auto lwip = lwip_;
  network::RunOnThreadOf(lwip->executor, [lwip] { lwip->Close(); });
  timers_.StopAll();
  if (!network::OnIoThread()) (void)timers_.Wait();
}

}  // namespace quorlane::tun
