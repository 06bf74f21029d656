#include "core/experimental/clashapi/trafficontrol/manager.h"

#include <malloc.h>

#include <algorithm>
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

namespace {

// What a closed connection's record keeps of the flow's record: the
// shared identity and the few fields the history shows.
void KeepShownParts(adapter::InboundContext& kept, const adapter::InboundContext& flow) {
  kept.ShareIdentity(flow);
  kept.ip_version = flow.ip_version;
  kept.destination = flow.destination;
  kept.outbound = flow.outbound;
  kept.protocol = flow.protocol;
  kept.domain = flow.domain;
}

// A record with counters of its own holding the values of `record`'s.
// Its connection record is a copy too: a slot's is filled again later.
std::shared_ptr<TrackerMetadata> CopyWithOwnCounters(const TrackerMetadata& record) {
  auto copy = std::make_shared<TrackerMetadata>(record);
  copy->metadata = std::make_shared<adapter::InboundContext>();
  KeepShownParts(*copy->metadata, *record.metadata);
  auto counts = std::make_shared<TrafficCounts>();
  counts->upload.store(record.upload ? record.upload->load(std::memory_order_relaxed) : 0);
  counts->download.store(record.download ? record.download->load(std::memory_order_relaxed) : 0);
  copy->upload = Counter(counts, &counts->upload);
  copy->download = Counter(counts, &counts->download);
  return copy;
}

// Copies `record` into a history slot, keeping the slot's own counters,
// which are set to the final counts: the connection's counters go with the
// connection, and a reader's copy of the slot never sees a later record.
void FileInto(TrackerMetadata& slot, const TrackerMetadata& record) {
  slot.id = record.id;
  KeepShownParts(*slot.metadata, *record.metadata);
  slot.created_at = record.created_at;
  slot.closed_at = record.closed_at;
  slot.chain = record.chain;
  slot.rule = record.rule;
  slot.outbound = record.outbound;
  slot.outbound_type = record.outbound_type;
  slot.upload->store(record.upload ? record.upload->load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
  slot.download->store(record.download ? record.download->load(std::memory_order_relaxed) : 0,
                       std::memory_order_relaxed);
}

// Room in each slot for a chain this long: a selector over a URL test over
// a gateway.
constexpr size_t kChainRoom = 3;

}  // namespace

void Manager::SetEventHook(std::shared_ptr<EventQueue> queue) { event_subscriber_ = std::move(queue); }

void Manager::MakeHistory() {
  // Made whole in one go before the first connection is served: the slots,
  // their connection records, counters and chains' room lie together, and
  // apart from the memory of connections. Made at a close, amid a burst,
  // each slot's chain room would fill one of the holes the burst's closed
  // connections left, and keep that page resident once the burst is gone.
  std::lock_guard lock(closed_connections_access_);
  if (!closed_connections_.empty()) return;
  std::shared_ptr<adapter::InboundContext[]> records(new adapter::InboundContext[kClosedConnectionsLimit]);
  std::shared_ptr<TrafficCounts[]> counts(new TrafficCounts[kClosedConnectionsLimit]);
  closed_connections_.reserve(kClosedConnectionsLimit);
  for (size_t i = 0; i < kClosedConnectionsLimit; ++i) {
    TrackerMetadata& slot =
        closed_connections_.emplace_back(std::shared_ptr<adapter::InboundContext>(records, &records[i]));
    slot.upload = Counter(counts, &counts[i].upload);
    slot.download = Counter(counts, &counts[i].download);
    slot.chain.reserve(kChainRoom);
  }
  history_made_.store(true, std::memory_order_release);
}

bool Manager::EventsWanted() const {
  const auto& queue = event_subscriber_;
  return queue && queue->Accepting();
}

void Manager::Post(ConnectionEvent event) const {
  const auto& queue = event_subscriber_;
  if (!queue) return;
  queue->Offer(std::move(event));  // dropped when full or unread
}

void Manager::Join(TrackerPtr tracker) {
  if (!history_made_.load(std::memory_order_acquire)) MakeHistory();
  auto& record = tracker->Metadata();
  connections_.Store(record.id, tracker);
  // The record lives as long as the tracker it belongs to.
  if (EventsWanted()) Post({ConnectionEventType::kNew, record.id, TrackerMetadataPtr(tracker, &record), 0, 0, {}});
}

void Manager::Leave(Tracker& tracker) {
  auto& record = tracker.Metadata();
  if (!connections_.LoadAndDelete(record.id)) return;
  const auto closed_at = std::chrono::system_clock::now();
  record.closed_at = closed_at;
  {
    std::lock_guard lock(closed_connections_access_);
    FileInto(closed_connections_[closed_next_], record);
    closed_next_ = (closed_next_ + 1) % kClosedConnectionsLimit;
    closed_filled_ = std::min(closed_filled_ + 1, kClosedConnectionsLimit);
  }
  // The event's copy shares the connection's counters, so its reader sees
  // what is still counted after the close. Made only when someone reads.
  if (EventsWanted())
    Post({ConnectionEventType::kClosed, record.id, std::make_shared<TrackerMetadata>(record), 0, 0, closed_at});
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
  const size_t n = closed_filled_;
  out.reserve(n);
  // Before the ring is full the oldest is the first slot; after, the next
  // one to be taken.
  const size_t oldest = n < kClosedConnectionsLimit ? 0 : closed_next_;
  for (size_t i = 0; i < n; ++i)
    out.push_back(CopyWithOwnCounters(closed_connections_[(oldest + i) % kClosedConnectionsLimit]));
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
