/*
 * Answers interface lookups from a snapshot that Update replaces as a whole. A lookup takes its
 * own reference through Current and then searches without the lock, so an Update running meanwhile
 * does not change the list under it.
 */
#include "core/route/interface_finder.h"

#include "platform/netlink.h"

namespace quorlane::route {

InterfaceFinder::InterfaceFinder(Loader loader)
    : loader_(loader ? std::move(loader) : Loader(corvane::platform::ReadInterfaces)),
      snapshot_(std::make_shared<Snapshot>()) {}

std::shared_ptr<const InterfaceFinder::Snapshot> InterfaceFinder::Current() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

Error InterfaceFinder::Update() {
  auto list = loader_();
  // A failed load leaves the previous snapshot in use.
  if (!list) return list.error();
  auto next = std::make_shared<Snapshot>();
  next->records.reserve(list->size());
  // The records are made first, because the move below empties the list.
  for (const auto& iface : *list) next->records.push_back(adapter::FromSystemInterface(iface));
  next->system = std::move(*list);
  std::lock_guard lock(mu_);
  snapshot_ = std::move(next);
  return {};
}

Result<network::NetworkInterface> InterfaceFinder::ByName(const std::string& name) const {
  const auto snapshot = Current();
  for (const auto& iface : snapshot->system)
    if (iface.name == name) return iface;
  // An interface added since the last update is found by the kernel.
  return network::SystemInterfaceFinder().ByName(name);
}

Result<network::NetworkInterface> InterfaceFinder::ByIndex(int index) const {
  const auto snapshot = Current();
  for (const auto& iface : snapshot->system)
    if (iface.index == index) return iface;
  return network::SystemInterfaceFinder().ByIndex(index);
}

Result<network::NetworkInterface> InterfaceFinder::ByAddress(const boost::asio::ip::address& addr) const {
  const auto snapshot = Current();
  // No kernel lookup follows here, so an address added since the last Update is not found.
  if (const auto* found = network::FindByAddress(snapshot->system, addr)) return *found;
  return Error::New("no such network interface");
}

std::vector<network::NetworkInterface> InterfaceFinder::Interfaces() const { return Current()->system; }

std::shared_ptr<const std::vector<adapter::NetworkInterface>> InterfaceFinder::Records() const {
  auto snapshot = Current();
  // The pointer shares ownership of the whole snapshot, so the records stay valid after an Update
  // without being copied.
  return std::shared_ptr<const std::vector<adapter::NetworkInterface>>(snapshot, &snapshot->records);
}

}  // namespace quorlane::route
