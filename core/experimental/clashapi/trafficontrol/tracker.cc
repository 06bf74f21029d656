#include "core/experimental/clashapi/trafficontrol/tracker.h"

#include <algorithm>

#include "core/adapter/outbound_tag.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/counting.h"

namespace quorlane::trafficontrol {

namespace {

// The record of a new tracker: identifier, chain, counters and start time.
TrackerMetadata NewRecord(std::shared_ptr<adapter::InboundContext> metadata,
                          const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                          const std::shared_ptr<adapter::Outbound>& outbound) {
  TrackerMetadata record = metadata ? TrackerMetadata(std::move(metadata)) : TrackerMetadata();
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
  record.created_at = std::chrono::system_clock::now();
  std::reverse(record.chain.begin(), record.chain.end());
  record.rule = std::move(rule);
  return record;
}

// The connection's counters, in one block with its other records, off the
// general heap.
std::shared_ptr<TrafficCounts> NewCounts(TrackerMetadata& record, Manager& manager) {
  auto counts = std::allocate_shared<TrafficCounts>(network::ConnAllocator<TrafficCounts>{});
  counts->manager = &manager;
  record.upload = Counter(counts, &counts->upload);
  record.download = Counter(counts, &counts->download);
  return counts;
}

// Two atomic adds per chunk: the connection's counter, then the total. The
// functions hold a plain pointer, which keeps them inside std::function's
// own storage: the counting layer belongs to the tracker, whose record
// holds the block and which holds the manager.
network::CountFunc UploadCounter(TrafficCounts* counts) {
  return [counts](size_t n) {
    counts->upload.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    counts->manager->PushUploaded(static_cast<int64_t>(n));
  };
}
network::CountFunc DownloadCounter(TrafficCounts* counts) {
  return [counts](size_t n) {
    counts->download.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    counts->manager->PushDownloaded(static_cast<int64_t>(n));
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
std::shared_ptr<Tracked> NewTracker(Inner conn, ManagerPtr manager, std::shared_ptr<adapter::InboundContext> metadata,
                                    const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                    const std::shared_ptr<adapter::Outbound>& outbound) {
  auto record = NewRecord(std::move(metadata), outbound_manager, std::move(rule), outbound);
  TrafficCounts* counts = NewCounts(record, *manager).get();
  // Both live as long as the connection: they go with its other records,
  // off the general heap.
  auto counting = std::allocate_shared<Counting>(network::ConnAllocator<Counting>{}, std::move(conn),
                                                 UploadCounter(counts), DownloadCounter(counts));
  auto tracker = std::allocate_shared<Tracked>(network::ConnAllocator<Tracked>{}, std::move(counting),
                                               std::move(record), manager);
  manager->Join(tracker);
  return tracker;
}

}  // namespace

std::shared_ptr<TCPConn> NewTCPTracker(network::ConnPtr conn, ManagerPtr manager,
                                       std::shared_ptr<adapter::InboundContext> metadata,
                                       const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                       std::shared_ptr<adapter::Outbound> outbound) {
  return NewTracker<TCPConn, network::CountingConn>(std::move(conn), std::move(manager), std::move(metadata),
                                                    outbound_manager, std::move(rule), outbound);
}

std::shared_ptr<UDPConn> NewUDPTracker(network::PacketConnPtr conn, ManagerPtr manager,
                                       std::shared_ptr<adapter::InboundContext> metadata,
                                       const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                       std::shared_ptr<adapter::Outbound> outbound) {
  return NewTracker<UDPConn, network::CountingPacketConn>(std::move(conn), std::move(manager), std::move(metadata),
                                                          outbound_manager, std::move(rule), outbound);
}

}  // namespace quorlane::trafficontrol
