/*
 * Keeps a list of open sockets so that they can be counted and closed together. Wrapping a socket
 * links a node held inside the wrapper into a circular list in the registry, and closing or
 * destroying the wrapper unlinks it. CloseAll empties the list under its lock, then closes the
 * sockets once the lock is free. Close adds a wait for the relays and then for the copy tasks. The
 * wrappers share ownership of the registry, so a wrapper may outlive the manager.
 */
#include <fmt/format.h>

#include "core/common/network/io_pool.h"
#include "core/route/conn_internal.h"

namespace quorlane::route {

// The head is a sentinel that points to itself in an empty list, so linking before it appends
// without a special case. The node must not be listed yet: that is not checked.
void ConnectionManager::Registry::Append(Node* node) {
  std::lock_guard lock(access);
  node->prev = head.prev;
  node->next = &head;
  head.prev->next = node;
  head.prev = node;
  node->linked = true;
  count.fetch_add(1, std::memory_order_relaxed);
}

// A node may come here twice, from Close and then the destructor, or after CloseAll has taken it
// off the list. The linked flag, read under the lock, makes the later call do nothing.
void ConnectionManager::Registry::Remove(Node* node) {
  std::lock_guard lock(access);
  if (!node->linked) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = nullptr;
  node->linked = false;
  count.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

using Registry = ConnectionManager::Registry;

class TrackedConn final : public network::WrapperConn {
 public:
  TrackedConn(network::ConnPtr conn, std::shared_ptr<Registry> registry)
      : WrapperConn(std::move(conn)), registry_(std::move(registry)) {
    // The node names the wrapped socket, so CloseAll closes that one directly and does not come
    // back through Remove.
    node_.conn = upstream_.get();
    registry_->Append(&node_);
  }
  ~TrackedConn() override { registry_->Remove(&node_); }
  Error Close() override {
    registry_->Remove(&node_);
    return upstream_->Close();
  }

 private:
  std::shared_ptr<Registry> registry_;
  Registry::Node node_;
};

class TrackedPacketConn final : public network::WrapperPacketConn {
 public:
  TrackedPacketConn(network::PacketConnPtr conn, std::shared_ptr<Registry> registry)
      : WrapperPacketConn(std::move(conn)), registry_(std::move(registry)) {
    node_.packet = upstream_.get();
    registry_->Append(&node_);
  }
  ~TrackedPacketConn() override { registry_->Remove(&node_); }
  Error Close() override {
    registry_->Remove(&node_);
    return upstream_->Close();
  }

 private:
  std::shared_ptr<Registry> registry_;
  Registry::Node node_;
};

}  // namespace

ConnectionManager::ConnectionManager(ConnectionManagerOptions options) : registry_(std::make_shared<Registry>()) {
  if (!options.clock) options.clock = network::SystemClock();
  options_ = std::make_shared<const ConnectionManagerOptions>(std::move(options));
}

ConnectionManager::~ConnectionManager() = default;

Error ConnectionManager::Start(int) { return {}; }

Error ConnectionManager::Close() {
  CloseAll();
  // The closed sockets end the relays; an I/O thread does not wait.
  if (network::OnIoThread()) return {};
  std::unique_lock lock(registry_->relay_mu);
  if (!registry_->relays_idle.wait_for(lock, kCloseWait, [&] { return registry_->relays == 0; }))
    return Error::New(fmt::format("{} relays did not end", registry_->relays));
  // Freed before the second wait, so that Relays does not block for its length. Close can take up
  // to about two kCloseWait periods.
  lock.unlock();
  // A copy task's frame lets go of its relay before the task has ended.
  if (!copy_tasks_.Wait(kCloseWait)) return Error::New("copy tasks did not end");
  return {};
}

int ConnectionManager::Relays() const {
  std::lock_guard lock(registry_->relay_mu);
  return registry_->relays;
}

// The relays of the sockets closed here are cut, not ended: every socket
// resets, and so do both ends of every relay the cut fails, so that no peer
// takes a cut transfer for a complete one.
void ConnectionManager::CloseAll() {
  registry_->cuts.fetch_add(1, std::memory_order_acq_rel);
  std::vector<network::ConnPtr> conns;
  std::vector<network::PacketConnPtr> packets;
  std::vector<bool> is_packet;
  {
    // Only references are gathered under the lock. A Close that released a wrapper would need the
    // same lock in Remove.
    std::lock_guard lock(registry_->access);
    auto& head = registry_->head;
    while (head.next != &head) {
      Registry::Node* node = head.next;
      head.next = node->next;
      node->next->prev = &head;
      node->prev = node->next = nullptr;
      node->linked = false;
      registry_->count.fetch_sub(1, std::memory_order_relaxed);
      // The wrapper that owns the node is alive while it is listed, and so
      // is its socket.
      if (node->conn) {
        conns.push_back(node->conn->shared_from_this());
        is_packet.push_back(false);
      } else if (node->packet) {
        packets.push_back(node->packet->shared_from_this());
        is_packet.push_back(true);
      }
    }
  }
  size_t c = 0, p = 0;
  // The flags restore the list order over the two vectors: false, true, false closes conns[0],
  // packets[0], conns[1].
  for (bool packet : is_packet) {
    if (packet) {
      (void)packets[p++]->Close();
    } else {
      network::ResetWhenClosed(*conns[c]);
      (void)conns[c++]->Close();
    }
  }
}

int ConnectionManager::Count() const { return registry_->count.load(std::memory_order_relaxed); }

network::ConnPtr ConnectionManager::TrackConn(network::ConnPtr conn) {
  return std::make_shared<TrackedConn>(std::move(conn), registry_);
}

network::PacketConnPtr ConnectionManager::TrackPacketConn(network::PacketConnPtr conn) {
  return std::make_shared<TrackedPacketConn>(std::move(conn), registry_);
}

void ConnectionManager::Log(LogLevel level, const Context& ctx, const std::string& text) const {
  LogLine(*options_, level, ctx, text);
}

}  // namespace quorlane::route
