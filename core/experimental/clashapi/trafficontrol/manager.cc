#include "core/experimental/clashapi/trafficontrol/manager.h"

#include <malloc.h>

#include <cstring>
#include <random>

namespace quorlane::trafficontrol {

size_t UUIDHash::operator()(const UUID& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ull));
}

UUID NewUUID() {
  thread_local std::mt19937_64 rng([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  UUID id;
  uint64_t a = rng(), b = rng();
  std::memcpy(id.data(), &a, 8);
  std::memcpy(id.data() + 8, &b, 8);
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string UUIDString(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

void Manager::SetEventHook(std::shared_ptr<EventQueue> queue) { event_subscriber_ = std::move(queue); }

void Manager::Post(ConnectionEvent event) const {
  const auto& queue = event_subscriber_;
  if (!queue || queue->Done()) return;
  queue->Offer(std::move(event));  // dropped when full
}

void Manager::Join(TrackerPtr tracker) {
  auto& record = tracker->Metadata();
  connections_.Store(record.id, tracker);
  // The record lives as long as the tracker it belongs to.
  Post({ConnectionEventType::kNew, record.id, TrackerMetadataPtr(tracker, &record), 0, 0, {}});
}

void Manager::Leave(Tracker& tracker) {
  auto& record = tracker.Metadata();
  if (!connections_.LoadAndDelete(record.id)) return;
  const auto closed_at = std::chrono::system_clock::now();
  record.closed_at = closed_at;
  auto copy = std::make_shared<TrackerMetadata>(record);
  {
    std::lock_guard lock(closed_connections_access_);
    while (closed_connections_.size() >= kClosedConnectionsLimit) closed_connections_.pop_front();
    closed_connections_.push_back(*copy);
  }
  Post({ConnectionEventType::kClosed, record.id, copy, 0, 0, closed_at});
}

std::pair<int64_t, int64_t> Manager::Total() const {
  return {upload_total_.load(std::memory_order_relaxed), download_total_.load(std::memory_order_relaxed)};
}

std::vector<TrackerMetadataPtr> Manager::Connections() const {
  std::vector<TrackerMetadataPtr> out;
  connections_.Range([&](const UUID&, const TrackerPtr& tracker) {
    out.push_back(TrackerMetadataPtr(tracker, &tracker->Metadata()));
    return true;
  });
  return out;
}

std::vector<std::shared_ptr<TrackerMetadata>> Manager::ClosedConnections() const {
  std::lock_guard lock(closed_connections_access_);
  std::vector<std::shared_ptr<TrackerMetadata>> out;
  out.reserve(closed_connections_.size());
  for (const auto& record : closed_connections_) out.push_back(std::make_shared<TrackerMetadata>(record));
  return out;
}

TrackerPtr Manager::Connection(const UUID& id) const { return connections_.Load(id).value_or(nullptr); }

trafficontrol::Snapshot Manager::Snapshot() {
  trafficontrol::Snapshot snapshot;
  connections_.Range([&](const UUID&, const TrackerPtr& tracker) {
    if (tracker->Metadata().outbound_type != "dns") snapshot.connections.push_back(tracker);
    return true;
  });
  memory_.store(MemoryInUse(), std::memory_order_relaxed);
  snapshot.memory = memory_.load(std::memory_order_relaxed);
  std::tie(snapshot.upload, snapshot.download) = Total();
  return snapshot;
}

void Manager::ResetStatistic() {
  upload_total_.store(0, std::memory_order_relaxed);
  download_total_.store(0, std::memory_order_relaxed);
}

uint64_t MemoryInUse() {
  // glibc reports no stack figure; heap returned to the system is already
  // outside these counts.
  struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd) +
         static_cast<uint64_t>(info.fordblks);
}

}  // namespace quorlane::trafficontrol
