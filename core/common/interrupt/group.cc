/*
 * Keeps the open connections of a group in a circular list whose nodes live inside the connection
 * wrappers. Creating a wrapper links its node; closing it, destroying it or interrupting the group
 * unlinks it, all under one mutex. Wrappers own the group through a shared pointer while the group
 * holds only raw pointers to their nodes, so the group outlives its nodes without an ownership
 * cycle.
 */
#include "core/common/interrupt/group.h"

#include <vector>

namespace quorlane::interrupt {

Context ContextWithIsExternalConnection(const Context& ctx) {
  return ctx.WithValue(std::make_shared<ContextKeyIsExternalConnection>());
}

bool IsExternalConnectionFromContext(const Context& ctx) {
  return ctx.Value<ContextKeyIsExternalConnection>() != nullptr;
}

namespace {

class Conn final : public network::WrapperConn {
 public:
  Conn(network::ConnPtr conn, std::shared_ptr<Group> group, bool is_external)
      : WrapperConn(std::move(conn)), group_(std::move(group)) {
    item_.conn = upstream_.get();
    item_.is_external = is_external;
  }
  // Must run before item_ and the wrapped connection go away, or Interrupt could follow a dangling
  // node. It waits for the lock while an Interrupt is under way.
  ~Conn() override { group_->Forget(&item_); }
  Error Close() override { return group_->CloseItem(&item_); }
  Group::Item* item() { return &item_; }

 private:
  std::shared_ptr<Group> group_;
  Group::Item item_;
};

class PacketConn final : public network::WrapperPacketConn {
 public:
  PacketConn(network::PacketConnPtr conn, std::shared_ptr<Group> group, bool is_external)
      : WrapperPacketConn(std::move(conn)), group_(std::move(group)) {
    item_.packet = upstream_.get();
    item_.is_external = is_external;
  }
  ~PacketConn() override { group_->Forget(&item_); }
  Error Close() override { return group_->CloseItem(&item_); }
  Group::Item* item() { return &item_; }

 private:
  std::shared_ptr<Group> group_;
  Group::Item item_;
};

}  // namespace

void Group::Append(Item* item) {
  std::lock_guard lock(access_);
  // The head is part of the circle, so an empty list needs no null checks.
  item->prev = head_.prev;
  item->next = &head_;
  head_.prev->next = item;
  head_.prev = item;
  item->linked = true;
  ++size_;
}

void Group::UnlinkLocked(Item* item) {
  // A node may be unlinked by Interrupt, then by Close and again by the destructor; without this
  // test the later calls would dereference null neighbours.
  if (!item->linked) return;
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->prev = item->next = nullptr;
  item->linked = false;
  --size_;
}

network::ConnPtr Group::NewConn(network::ConnPtr conn, bool is_external) {
  // shared_from_this needs a group already owned by a shared pointer, as Make returns.
  auto wrapped = std::make_shared<Conn>(std::move(conn), shared_from_this(), is_external);
  Append(wrapped->item());
  return wrapped;
}

network::PacketConnPtr Group::NewPacketConn(network::PacketConnPtr conn, bool is_external) {
  auto wrapped = std::make_shared<PacketConn>(std::move(conn), shared_from_this(), is_external);
  Append(wrapped->item());
  return wrapped;
}

Error Group::CloseItem(Item* item) {
  std::lock_guard lock(access_);
  UnlinkLocked(item);
  // The mutex is not recursive, so the wrapped Close must not call back into this group.
  return item->conn ? item->conn->Close() : item->packet->Close();
}

void Group::Forget(Item* item) {
  std::lock_guard lock(access_);
  UnlinkLocked(item);
}

void Group::Interrupt(bool interrupt_external) {
  std::lock_guard lock(access_);
  for (Item* item = head_.next; item != &head_;) {
    // Saved first because unlinking clears the node's pointers.
    Item* next = item->next;
    if (!item->is_external || interrupt_external) {
      if (item->conn)
        (void)item->conn->Close();
      else
        (void)item->packet->Close();
      UnlinkLocked(item);
    }
    item = next;
  }
}

size_t Group::Size() const {
  std::lock_guard lock(access_);
  return size_;
}

}  // namespace quorlane::interrupt
