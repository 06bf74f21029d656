// Shared pieces of the connection manager's source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/adapter/outbound.h"
#include "core/common/network/end_signal.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/splice.h"
#include "core/common/network/split_copy.h"
#include "core/route/conn.h"

namespace quorlane::route {

struct ConnectionManager::Registry {
  // An intrusive list node, embedded in each tracked wrapper.
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
    network::Conn* conn = nullptr;
    network::PacketConn* packet = nullptr;
  };

  Registry() { head.prev = head.next = &head; }
  void Append(Node* node);
  // Removes `node` when it is still in the list.
  void Remove(Node* node);

  mutable std::mutex access;
  Node head;
  std::atomic<int> count{0};

  // Relays whose state is alive: their copies, timers or dial may still
  // run. Close waits for none after closing the sockets.
  std::mutex relay_mu;
  std::condition_variable relays_idle;
  int relays = 0;
  // Counts the CloseAll calls, so a relay can tell that one cut it.
  std::atomic<uint64_t> cuts{0};
};

// Counts one relay in the registry for as long as its state lives.
class RelayCount {
 public:
  RelayCount() = default;
  RelayCount(const RelayCount&) = delete;
  RelayCount& operator=(const RelayCount&) = delete;
  ~RelayCount() {
    if (!registry_) return;
    std::lock_guard lock(registry_->relay_mu);
    if (--registry_->relays == 0) registry_->relays_idle.notify_all();
  }
  // `cuts`: the registry's count of CloseAll calls when the relay began.
  void Enter(std::shared_ptr<ConnectionManager::Registry> registry, uint64_t cuts = 0) {
    registry_ = std::move(registry);
    cuts_ = cuts;
    std::lock_guard lock(registry_->relay_mu);
    ++registry_->relays;
  }
  // A CloseAll ran since the relay began.
  bool Cut() const { return registry_ && registry_->cuts.load(std::memory_order_acquire) != cuts_; }

 private:
  std::shared_ptr<ConnectionManager::Registry> registry_;
  uint64_t cuts_ = 0;
};

inline void LogLine(const ConnectionManagerOptions& options, LogLevel level, const Context& ctx,
                    const std::string& text) {
  if (options.log) options.log(level, ctx, text);
}

struct ConnectionManager::StreamState {
  RelayCount relay;  // first, so it ends last
  std::shared_ptr<const ConnectionManagerOptions> options;
  Context ctx;
  std::shared_ptr<adapter::InboundContext> metadata;
  network::ConnPtr inbound;
  network::ConnPtr outbound;
  // Tells the awaiting session how the relay ended, once the state is
  // gone: the session goes on only when the copies have let go of both
  // connections. A state freed with its event loop before the relay ended
  // frees the waiting session instead.
  std::shared_ptr<network::EndSignal> end = std::make_shared<network::EndSignal>();
  std::optional<Error> ended;
  ~StreamState() {
    if (ended)
      end->Set(std::move(*ended));
    else
      end->Drop();
  }
  bool server_first = false;
  std::atomic<bool> done{false};
  // Each direction's result, written before it sets `done`, so the
  // direction that ends the connection can hand on the first error.
  Error result[2];
  // The directions between plain sockets, copied with no coroutine: on two
  // threads, or spliced.
  std::variant<std::monostate, network::SplitCopier, network::SpliceCopier> copier[2];

  // The I/O pool of the relay's context, looked up once for both
  // directions.
  network::IoPool* pool = nullptr;
  network::IoPool& Pool() {
    if (!pool) pool = &network::IoPoolFromContext(ctx);
    return *pool;
  }

  void CloseBoth() {
    (void)inbound->Close();
    (void)outbound->Close();
  }
  // Closes both ends after an error. A relay that was cut (by a CloseAll,
  // or one of its ends closed to reset) resets both, so that neither peer
  // takes the cut for the end of the transfer.
  void CloseBothFailed() {
    if (relay.Cut() || network::WillReset(*inbound) || network::WillReset(*outbound)) {
      network::ResetWhenClosed(*inbound);
      network::ResetWhenClosed(*outbound);
    }
    CloseBoth();
  }
  void Finish(const Error& err) {
    if (!ended) ended = err;
  }
};

struct ConnectionManager::PacketState {
  RelayCount relay;  // first, so it ends last
  std::shared_ptr<const ConnectionManagerOptions> options;
  Context ctx;
  Context::CancelFunc cancel;
  std::shared_ptr<adapter::InboundContext> metadata;
  network::PacketConnPtr inbound;
  network::PacketConnPtr outbound;
  // The first direction to end keeps its result here; once both have
  // ended, the state's end tells the awaiting session, as a stream's does.
  Error result;
  bool ended = false;
  std::shared_ptr<network::EndSignal> end = std::make_shared<network::EndSignal>();
  ~PacketState() {
    if (ended)
      end->Set(std::move(result));
    else
      end->Drop();
  }
  std::shared_ptr<network::IdleTimer> idle;
  std::atomic<bool> timed_out{false};
  std::atomic<bool> done{false};
  std::atomic<int> running{2};

  void CloseBoth() {
    (void)inbound->Close();
    (void)outbound->Close();
  }
};

// Waits for the end of the relay whose state is `state` without holding
// the state: its copiers and tasks do, so an event loop destroyed under
// them frees it and this wait with it.
template <typename State>
network::Task<Error> AwaitRelayEnd(std::shared_ptr<State> state) {
  std::shared_ptr<network::EndSignal> end = state->end;
  state.reset();
  co_return co_await end->Wait();
}

// " using outbound/TYPE[TAG]" when the dialer is an outbound, else empty.
std::string OutboundSuffix(const network::Dialer& dialer);
// "[a,b]" for resolved addresses, else the destination as host:port.
std::string DialTarget(const adapter::InboundContext& metadata);
// Dials `network` to each address in turn (the destination itself when
// there are none); the first success wins, else the errors joined.
network::Task<Result<network::ConnPtr>> DialSerial(Context ctx, network::Dialer& dialer, std::string network,
                                                   const adapter::InboundContext& metadata);
// The same for packet connections; gives the address that was used.
struct ListenedPacket {
  network::PacketConnPtr conn;
  std::optional<network::Socksaddr::Address> resolved;
};
network::Task<Result<ListenedPacket>> ListenSerial(Context ctx, network::Dialer& dialer,
                                                   const adapter::InboundContext& metadata);

}  // namespace quorlane::route
