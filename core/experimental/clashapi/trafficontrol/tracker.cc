#include "core/experimental/clashapi/trafficontrol/tracker.h"

#include <algorithm>

#include "core/adapter/outbound_tag.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/counting.h"

namespace quorlane::trafficontrol {

namespace {

// The record of a new tracker: identifier, chain, counters and start time.
TrackerMetadata NewRecord(adapter::InboundContext metadata, const adapter::OutboundManager& outbound_manager,
                          adapter::RulePtr rule, const std::shared_ptr<adapter::Outbound>& outbound) {
  TrackerMetadata record;
  record.id = NewUUID();
  std::string tag;
  if (outbound) {
    tag = outbound->Tag();
  } else if (auto fallback = outbound_manager.Default()) {
    tag = fallback->Tag();
  }
  for (;;) {
    auto current = outbound_manager.Outbound(tag);
    if (!current) break;
    record.chain.push_back(tag);
    record.outbound = current->Tag();
    record.outbound_type = current->Type();
    auto* group = dynamic_cast<adapter::OutboundGroup*>(current.get());
    if (!group) break;
    tag = group->Now();
  }
  record.upload = std::make_shared<std::atomic<int64_t>>(0);
  record.download = std::make_shared<std::atomic<int64_t>>(0);
  record.created_at = std::chrono::system_clock::now();
  std::reverse(record.chain.begin(), record.chain.end());
  record.metadata = std::move(metadata);
  record.rule = std::move(rule);
  return record;
}

// Two atomic adds per chunk: the connection's counter, then the total.
network::CountFunc UploadCounter(const TrackerMetadata& record, const ManagerPtr& manager) {
  return [counter = record.upload, manager](size_t n) {
    counter->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    manager->PushUploaded(static_cast<int64_t>(n));
  };
}
network::CountFunc DownloadCounter(const TrackerMetadata& record, const ManagerPtr& manager) {
  return [counter = record.download, manager](size_t n) {
    counter->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    manager->PushDownloaded(static_cast<int64_t>(n));
  };
}

}  // namespace

Error TCPConn::Close() {
  manager_->Leave(*this);
  return WrapperConn::Close();
}

Error UDPConn::Close() {
  manager_->Leave(*this);
  return WrapperPacketConn::Close();
}

namespace {

// Wraps `conn` in counters that feed both the record and the totals, and
// files the tracker with the manager.
template <class Tracked, class Counting, class Inner>
std::shared_ptr<Tracked> NewTracker(Inner conn, ManagerPtr manager, adapter::InboundContext metadata,
                                    const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                    const std::shared_ptr<adapter::Outbound>& outbound) {
  auto record = NewRecord(std::move(metadata), outbound_manager, std::move(rule), outbound);
  // Both live as long as the connection: they go with its other records,
  // off the general heap.
  auto counting = std::allocate_shared<Counting>(network::ConnAllocator<Counting>{}, std::move(conn),
                                                 UploadCounter(record, manager), DownloadCounter(record, manager));
  auto tracker = std::allocate_shared<Tracked>(network::ConnAllocator<Tracked>{}, std::move(counting),
                                               std::move(record), manager);
  manager->Join(tracker);
  return tracker;
}

}  // namespace

std::shared_ptr<TCPConn> NewTCPTracker(network::ConnPtr conn, ManagerPtr manager, adapter::InboundContext metadata,
                                       const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                       std::shared_ptr<adapter::Outbound> outbound) {
  return NewTracker<TCPConn, network::CountingConn>(std::move(conn), std::move(manager), std::move(metadata),
                                                    outbound_manager, std::move(rule), outbound);
}

std::shared_ptr<UDPConn> NewUDPTracker(network::PacketConnPtr conn, ManagerPtr manager,
                                       adapter::InboundContext metadata,
                                       const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                       std::shared_ptr<adapter::Outbound> outbound) {
  return NewTracker<UDPConn, network::CountingPacketConn>(std::move(conn), std::move(manager), std::move(metadata),
                                                          outbound_manager, std::move(rule), outbound);
}

}  // namespace quorlane::trafficontrol
