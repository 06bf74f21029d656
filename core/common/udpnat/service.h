// The UDP NAT table of datagram inbounds: one flow per client address and
// port. A new client's first datagram opens a flow that is handed to the
// inbound on a task of its own; later datagrams of that client go to the
// same flow. Flows close after an idle time-out, and the least recently
// used one makes room when the table is full.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::udpnat {

// Where a flow's replies go: the client's address, whatever the reply's.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Takes the buffer.
  virtual Error WriteReply(network::Buffer& buffer) = 0;
  // A reply that came from `from`; writers for which the reply's origin
  // matters (a transparent proxy answers from it) take this one.
  virtual Error WriteReply(network::Buffer& buffer, const network::Socksaddr& from) {
    (void)from;
    return WriteReply(buffer);
  }
};

struct Admission {
  Context ctx;
  std::shared_ptr<ReplyWriter> writer;
};

inline constexpr size_t kMaxFlows = 1024;
inline constexpr size_t kFlowQueue = 64;

class Flow;

class Service : public std::enable_shared_from_this<Service> {
 public:
  using PrepareFunc = std::function<Admission(const network::Socksaddr& source, const network::Socksaddr& destination)>;
  using HandlerFunc = std::function<void(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                                         network::Socksaddr destination)>;

  // With `per_destination` a flow is one client address and port talking
  // to one destination, so datagrams that a client sends from one socket to
  // several destinations each reach their own (a transparent proxy sees
  // the destinations); otherwise one flow takes all of a client's.
  Service(PrepareFunc prepare, HandlerFunc handler, std::chrono::nanoseconds timeout, const Context& ctx,
          bool per_destination = false);

  // One datagram from `source` addressed to `destination`; copied.
  void NewPacket(std::span<const std::byte> data, const network::Socksaddr& source,
                 const network::Socksaddr& destination);
  // Closes every flow.
  void Close();
  size_t Size() const;

 private:
  friend class Flow;
  void Remove(const std::string& key, const Flow* flow);

  PrepareFunc prepare_;
  HandlerFunc handler_;
  std::chrono::nanoseconds timeout_;
  Context ctx_;
  bool per_destination_ = false;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows_;
  Context flow_ctx_for_new_;  // handed from the lock to the new flow's task
};

}  // namespace quorlane::udpnat
