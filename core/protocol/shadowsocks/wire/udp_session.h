// The UDP sessions of a Shadowsocks server: one per client address (in the
// 2022 edition, per session ID, whatever address its datagrams come from,
// so that one packet-ID window covers the session). Each session is a
// packet connection whose reads are the client's datagrams (payload and
// destination) and whose writes are sealed for that client, with the
// reply's source in front, and queued on the server's socket towards the
// address the client's last datagram came from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/common/context.h"
#include "core/protocol/shadowsocks/wire/packet.h"
#include "core/protocol/shadowsocks/wire/packet2022.h"
#include "core/transport/listener/listener.h"

namespace quorlane::shadowsocks {

inline constexpr size_t kMaxSessions = 1024;
inline constexpr size_t kSessionQueue = 64;

class Session;

class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  // Called once for each new session, on a task of its own.
  using HandlerFunc = std::function<void(Context ctx, network::PacketConnPtr session, network::Socksaddr source,
                                         network::Socksaddr destination)>;

  SessionTable(HandlerFunc handler, std::chrono::nanoseconds timeout);

  // The session of `source`, or null.
  std::shared_ptr<Session> Find(const network::Socksaddr& source) { return FindKey(source.String()); }
  std::shared_ptr<Session> FindKey(const std::string& key);
  // Queues an opened datagram (the payload in `payload`) on the session of
  // `key` (the source's text when empty), opening one sealed with `method`
  // when there is none: with `state` a 2022 session, with `relay` one that
  // passes replies on as they come. `ctx` is the new session's context.
  // Replies follow the datagram's `source`. Never waits.
  void Push(const Context& ctx, network::Buffer payload, const network::Socksaddr& source,
            const network::Socksaddr& destination, MethodPtr method, std::shared_ptr<listener::PacketWriter> writer,
            std::string key = {}, std::unique_ptr<ServerSession2022> state = nullptr,
            std::unique_ptr<RelaySession2022> relay = nullptr);
  void Close();
  size_t Size() const;

 private:
  friend class Session;
  void Remove(const std::string& key, const Session* session);

  HandlerFunc handler_;
  std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

class Session final : public network::PacketConn {
 public:
  Session(std::weak_ptr<SessionTable> table, std::string key, network::Executor executor, network::Socksaddr client,
          MethodPtr method, std::shared_ptr<listener::PacketWriter> writer, std::chrono::nanoseconds timeout,
          std::unique_ptr<ServerSession2022> state = nullptr, std::unique_ptr<RelaySession2022> relay = nullptr);

  const Method& SessionMethod() const { return *method_; }
  // The 2022 edition's state; only the server's one read task opens with it.
  ServerSession2022* State2022() const { return state2022_.get(); }
  RelaySession2022* Relay() const { return relay_.get(); }
  // False when the queue is full and the datagram was dropped.
  bool Push(network::Buffer payload, network::Socksaddr destination);
  // The client's datagrams now come from `client` (its NAT moved it):
  // replies go there from now on. Called on the server's one read task,
  // only for a datagram that opened and was not a replay.
  void Follow(const network::Socksaddr& client);
  using Clock = std::chrono::steady_clock;
  Clock::rep LastActive() const { return last_.load(std::memory_order_relaxed); }

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& source) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return client_; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

 private:
  struct Queued;
  struct State;
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  std::weak_ptr<SessionTable> table_;
  std::string key_;
  network::Executor executor_;
  network::Socksaddr client_;  // where replies go; written on `executor_`
  network::Socksaddr seen_;    // the last datagram's source; the read task's
  MethodPtr method_;
  std::shared_ptr<listener::PacketWriter> writer_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<State> state_;
  PacketCipher sealer_;
  std::unique_ptr<ServerSession2022> state2022_;
  std::unique_ptr<RelaySession2022> relay_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace quorlane::shadowsocks
