// Interrupt groups: the connections opened through one outbound group,
// closed when the group switches to another member. Internal connections
// (opened by the core for itself) always close on a switch; external ones
// (carrying a routed connection) only when asked to.
#pragma once

#include <memory>
#include <mutex>

#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::interrupt {

// The external-connection marker: present in the context of every
// connection that an outbound group's handler passes on.
struct ContextKeyIsExternalConnection {
  bool value = true;
};
Context ContextWithIsExternalConnection(const Context& ctx);
// True when the marker is present, whatever its value.
bool IsExternalConnectionFromContext(const Context& ctx);

class Group : public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> Make() { return std::make_shared<Group>(); }

  // Tracks the connection; the wrapper's Close stops tracking it.
  network::ConnPtr NewConn(network::ConnPtr conn, bool is_external);
  network::PacketConnPtr NewPacketConn(network::PacketConnPtr conn, bool is_external);
  // Closes the internal connections, and the external ones too when
  // `interrupt_external` is set, and stops tracking them.
  void Interrupt(bool interrupt_external);
  // Tracked connections now.
  size_t Size() const;

  struct Item {
    Item* prev = nullptr;
    Item* next = nullptr;
    bool linked = false;
    bool is_external = false;
    network::Conn* conn = nullptr;
    network::PacketConn* packet = nullptr;
  };
  // Used by the wrappers: unlinks `item` when still listed and closes the
  // wrapped connection, holding the lock throughout.
  Error CloseItem(Item* item);
  void Forget(Item* item);

  Group() { head_.prev = head_.next = &head_; }

 private:
  void Append(Item* item);
  void UnlinkLocked(Item* item);

  mutable std::mutex access_;
  Item head_;
  size_t size_ = 0;
};

}  // namespace quorlane::interrupt
