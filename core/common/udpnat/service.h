// The UDP NAT table of datagram inbounds: one flow per client address and
// port. A new client's first datagram opens a flow that is handed to the
// inbound on a task of its own; later datagrams of that client go to the
// same flow. Flows close after an idle time-out, and the least recently
// used one makes room when the table is full.
//
// The table may be split in shards, one per socket that feeds it: the
// kernel keeps each client on one socket, so a client's flows live in that
// socket's shard, which only the socket's reading thread looks into on the
// steady path.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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
  // `shard` is the one NewPacket was given: a reply path may depend on it.
  using PrepareFunc = std::function<Admission(const network::Socksaddr& source, const network::Socksaddr& destination,
                                              size_t shard)>;
  using HandlerFunc = std::function<void(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                                         network::Socksaddr destination)>;

  // With `per_destination` a flow is one client address and port talking
  // to one destination, so datagrams that a client sends from one socket to
  // several destinations each reach their own (a transparent proxy sees
  // the destinations); otherwise one flow takes all of a client's.
  // `shards` (at least one) splits the table; together they hold at most
  // kMaxFlows flows.
  Service(PrepareFunc prepare, HandlerFunc handler, std::chrono::nanoseconds timeout, const Context& ctx,
          bool per_destination = false, size_t shards = 1);

  // One datagram from `source` addressed to `destination`, fed through
  // shard `shard` (below the shard count); copied. A client is looked up
  // in that shard alone, so the caller feeds each client through one.
  void NewPacket(std::span<const std::byte> data, const network::Socksaddr& source,
                 const network::Socksaddr& destination, size_t shard = 0);
  // Closes every flow.
  void Close();
  size_t Size() const;

 private:
  friend class Flow;
  struct Shard {
    // Taken by the shard's feeding thread and, off the steady path, by a
    // flow that closes and by Close.
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flow>> flows;
  };
  void Remove(size_t shard, const std::string& key, const Flow* flow);
  // Takes the least recently used flow of `preferred`, else of the
  // fullest other shard, out of its table; null when every shard is empty.
  // `preferred` is the caller's, whose lock it holds.
  std::shared_ptr<Flow> EvictOldest(Shard& preferred);

  PrepareFunc prepare_;
  HandlerFunc handler_;
  std::chrono::nanoseconds timeout_;
  Context ctx_;
  bool per_destination_ = false;
  std::vector<Shard> shards_;
  // Flows in all shards; a new flow beyond kMaxFlows evicts one.
  std::atomic<size_t> flows_{0};
};

}  // namespace quorlane::udpnat
