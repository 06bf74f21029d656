// XUDP flows that outlive their carrying connection. A client names each
// UDP source with a global ID; the server routes the first flow of an ID
// once and keeps what the router opened for it (the outbound socket, and
// with it the source port the peers see) while the client reconnects: a
// later flow of the same user and ID takes the place of the earlier one.
// With no flow attached, replies are dropped; after the linger time
// without one the association ends, as an idle flow would.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/transport/mux/waiter.h"
#include "core/transport/muxcool/frame.h"

namespace quorlane::muxcool {

class SubPackets;
class Associations;

// The flow the router relays: reads and writes go to the attached
// sub-connection, whichever session carries it.
class Association final : public network::PacketConn {
 public:
  Association(std::weak_ptr<Associations> table, std::string key, network::Executor executor,
              std::chrono::nanoseconds linger);

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override;
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

  // The table's side: makes `flow` the attached one and hands back the
  // one it replaces (to be closed without locks held); false once the
  // association has ended.
  bool Take(std::shared_ptr<SubPackets> flow, std::shared_ptr<SubPackets>& replaced);

 private:
  // The attached flow, waiting for one while none is; null at the end
  // (`err` says why).
  network::Task<std::shared_ptr<SubPackets>> Attached(Error& err);
  // `flow` failed: unless it was replaced meanwhile, the association lingers.
  void Detach(const std::shared_ptr<SubPackets>& flow);
  void Forget();

  std::weak_ptr<Associations> table_;
  const std::string key_;
  const network::Executor executor_;
  const std::chrono::nanoseconds linger_;
  mutable std::mutex mu_;
  std::shared_ptr<SubPackets> flow_;
  bool closed_ = false;
  bool expired_ = false;
  network::TimePoint detached_at_;
  network::TimePoint read_deadline_ = network::kNoDeadline;
  network::Socksaddr local_;
  // The reader waits here for a flow; only the reader uses the timer.
  mux::Waiter reader_;
  std::optional<boost::asio::steady_timer> timer_;
  uint64_t generation_ = 0;
};

// The associations of one inbound, by user and global ID.
class Associations final : public std::enable_shared_from_this<Associations> {
 public:
  explicit Associations(std::chrono::nanoseconds linger) : linger_(linger) {}

  // Gives `flow` (on `executor`) to the live association of `owner` and
  // `id`; without one, makes an association around it and returns it to be
  // routed. Null when an association that lives on took the flow, or when
  // the table is closed (the flow is closed then).
  std::shared_ptr<Association> Attach(const std::string& owner, const GlobalId& id,
                                      std::shared_ptr<SubPackets> flow, network::Executor executor);
  // Ends every association; later flows are refused.
  void Close();
  size_t Size() const;

 private:
  friend class Association;
  void Forget(const std::string& key, const Association* which);

  const std::chrono::nanoseconds linger_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, std::weak_ptr<Association>> live_;
};

// Where a session's XUDP flows keep their associations: the inbound's
// table and the authenticated user, which scopes the IDs.
struct XudpScope {
  std::shared_ptr<Associations> table;
  std::string owner;
};

}  // namespace quorlane::muxcool
