// A network interface of its own in the process's lwIP, with a TCP listener
// per family: the user-space stack hands it the segments it rewrote towards
// A:port, and gets back, copied out, the segments lwIP sends and the
// connections its listeners accept. Everything but Create runs on the lwIP
// thread (GetExecutor()).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/common/network/task_group.h"
#include "core/protocol/tun/lwip_conn.h"
#include "core/protocol/tun/tcp_nat.h"

namespace quorlane::tun {

class LwipEndpoint : public std::enable_shared_from_this<LwipEndpoint> {
 public:
  struct Handlers {
    // A segment lwIP sends, in a buffer of the endpoint's that the
    // callee may rewrite in place.
    std::function<void(std::span<uint8_t> packet)> output;
    // The flow a connection from B:`slot` belongs to; none refuses it
    // with a reset.
    std::function<std::optional<FlowKey>(uint16_t slot, bool v6)> admit;
    // An admitted connection, after lwIP's own call has returned.
    std::function<void(std::shared_ptr<LwipConn> conn, uint16_t slot, const FlowKey& key)> accepted;
  };

  // `candidate`: the thread lwIP runs on when no one runs it yet.
  static std::shared_ptr<LwipEndpoint> Create(const network::Executor& candidate, Handlers handlers);
  ~LwipEndpoint();
  LwipEndpoint(const LwipEndpoint&) = delete;
  LwipEndpoint& operator=(const LwipEndpoint&) = delete;

  const network::Executor& GetExecutor() const;

  // Gives the interface the address `a` of its family and opens that
  // family's listener on it; `port` is the listener's.
  Error Open(const IPBytes& a, bool v6, uint32_t mtu, uint16_t& port);
  // A segment towards a listener, copied into one of the endpoint's
  // blocks; its checksums must be whole.
  void Input(std::span<const uint8_t> packet);
  // Runs lwIP's timers until Close, as a task of `tasks`.
  void StartTimers(network::TaskGroup& tasks);
  // Resets every connection of the interface and removes it; runs once.
  void Close();

 private:
  struct State;
  explicit LwipEndpoint(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlane::tun
