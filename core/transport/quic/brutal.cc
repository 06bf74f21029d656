/*
 * Puts a wrapper with two modes behind an ngtcp2 BBR2 controller: a real BBR2 instance, and the
 * state needed to hold a fixed rate. A BrutalArm marks the current thread, the wrapped constructor
 * consumes that mark and fills the callback table, and the wrapped destructor recognises the table
 * later. Acknowledged and lost packets are counted in per-second slots; while a rate is set,
 * callbacks such as the ACK and send ones have Apply turn those counts into pacing, window and
 * burst size in the connection's statistics. The self-test takes the same construction path on a
 * throwaway connection, and its verdict is cached under a mutex.
 */
#include "core/transport/quic/brutal.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "core/transport/quic/brutal_layout.h"

namespace quorlane::quic {

namespace {

// Loss is measured over this many one-second slots.
constexpr size_t kBrutalSlots = 5;
// Fewer packets than this in the window say nothing about the path.
constexpr uint64_t kBrutalMinSamples = 50;
// Sending at most 1 / 0.8 of the rate: beyond that loss is congestion that
// more sending only feeds.
constexpr double kBrutalMinAckShare = 0.8;
// The window holds this many round trips at the pacing rate.
constexpr double kBrutalWindowRTTs = 2.0;
// The most sending the pacing bucket holds, in nanoseconds at the rate.
constexpr double kBrutalCatchUpNs = 50e6;
// A debug report at most this often, in nanoseconds.
constexpr uint64_t kBrutalReportEveryNs = 1000000000u;

// What the self-test's wrapped constructor saw.
struct BrutalProbe {
  // Stays false when the library's call does not go through the wrap, which is the first thing the
  // self-test looks for.
  bool called = false;
  ngtcp2_conn_stat* cstat = nullptr;
  ngtcp2_tstamp initial_ts = 0;
  const ngtcp2_mem* mem = nullptr;
};

// A null `out` means the thread is not armed, and the constructor then builds plain BBR2.
struct BrutalArmSlot {
  BrutalController** out = nullptr;
  BrutalProbe* probe = nullptr;
};
// The library's constructor has no parameter to carry this request, so it travels beside the call;
// being per thread, it cannot reach a connection created on another one.
thread_local BrutalArmSlot t_brutal_arm;

}  // namespace

// `second` is the absolute second the counts belong to, which tells a current slot from one left
// over from an earlier turn of the ring.
struct BrutalSlot {
  uint64_t second = 0;
  uint64_t acked = 0, lost = 0;
};

class BrutalController {
 public:
  // First, so the library's controller base pointer is ours.
  ngtcp2_cc_base base{};
  ngtcp2_cc inner{};  // BBR2, deciding while no rate is set
  std::atomic<uint64_t> rate{0};
  std::array<BrutalSlot, kBrutalSlots> slots{};
  // The pacing bucket: bytes the rate allows beyond those sent (negative
  // when ahead), as of bucket_ts.
  double tokens = 0;
  // Zero means the bucket has not started yet.
  ngtcp2_tstamp bucket_ts = 0;
  std::atomic<const BrutalDebugSink*> debug{nullptr};
  ngtcp2_tstamp reported_ts = 0;

  // Valid only because `base` is the first member and the wrapped constructor stored its address
  // in `ccb`.
  static BrutalController* Of(ngtcp2_cc* cc) { return reinterpret_cast<BrutalController*>(cc->ccb); }

  // Finds the slot for a time and empties it if it still holds an older second. Second 12 maps to
  // slot 2 and replaces what second 7 left there.
  BrutalSlot& SlotAt(ngtcp2_tstamp ts) {
    uint64_t second = ts / 1000000000u;
    BrutalSlot& s = slots[second % kBrutalSlots];
    if (s.second != second) s = BrutalSlot{second, 0, 0};
    return s;
  }

  // Recomputes the sending limits from scratch and overwrites those in the statistics, so nothing
  // set earlier by BBR2 lingers. `r` must not be zero, since the bucket's cap is a divisor below.
  void Apply(ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts, uint64_t r) {
    uint64_t second = ts / 1000000000u, acked = 0, lost = 0;
    for (const auto& s : slots) {
      // Slots are cleared only when reused, so stale ones are skipped here. At second 12 those of
      // 8 to 12 count, while 7 + 5 <= 12 drops out; adding rather than subtracting avoids unsigned
      // wrap-around.
      if (s.second + kBrutalSlots <= second) continue;
      acked += s.acked;
      lost += s.lost;
    }
    double ack_share = BrutalAckShare(acked, lost);
    BrutalSending sending = BrutalSizing(r, ack_share, cstat->smoothed_rtt, cstat->max_tx_udp_payload_size);
    // The library's pacer lets out a burst and then waits; time it wakes
    // late is lost to it. A bucket of what the rate allowed since and what
    // was sent makes up for that: while behind, pace up to twice as fast.
    double base = sending.pacing_bytes_per_ns;
    double cap = base * kBrutalCatchUpNs;
    // Without this the first call would credit the whole clock value as elapsed time.
    if (bucket_ts == 0) bucket_ts = ts;
    // The inner minimum makes the elapsed time zero when `ts` is older than the bucket. At 0.01
    // bytes per nanosecond the cap is 500000 bytes, reached after 50 ms without sending.
    tokens = std::min(tokens + static_cast<double>(ts - std::min(ts, bucket_ts)) * base, cap);
    // Limits the debt as well, so a large burst cannot suppress catching up for long.
    tokens = std::max(tokens, -cap);
    bucket_ts = std::max(ts, bucket_ts);
    // Half a full bucket paces at 1.5 times the base and a full one at twice; a negative bucket
    // still paces at the base, not below it.
    cstat->pacing_rate = base * (1 + std::clamp(tokens / cap, 0.0, 1.0));
    cstat->cwnd = sending.cwnd;
    // A few milliseconds' worth per burst, within the library's bounds.
    auto burst = static_cast<uint64_t>(base * 4e6);
    size_t mtu = cstat->max_tx_udp_payload_size;
    // At 0.01 bytes per nanosecond the burst is 40000 bytes. With 1200-byte packets the bounds are
    // 12000 and 262144, so it stands.
    cstat->send_quantum = static_cast<size_t>(std::clamp<uint64_t>(burst, 10 * mtu, 256 * 1024));
    cstat->ssthresh = UINT64_MAX;
    // The acquire pairs with the release in SetBrutalDebug, so the sink is seen fully built.
    if (const BrutalDebugSink* sink = debug.load(std::memory_order_acquire);
        sink && (reported_ts == 0 || ts >= reported_ts + kBrutalReportEveryNs)) {
      reported_ts = ts;
      (*sink)(BrutalReport{r, acked, lost, ack_share, cstat->pacing_rate * 1e9, cstat->cwnd, cstat->smoothed_rtt});
    }
  }
};

// 90 acknowledged and 10 lost give 0.9; 60 and 40 give 0.6, raised to 0.8. The sample minimum also
// keeps the divisor from being zero.
double BrutalAckShare(uint64_t acked, uint64_t lost) {
  uint64_t total = acked + lost;
  if (total < kBrutalMinSamples) return 1.0;
  double share = static_cast<double>(acked) / static_cast<double>(total);
  return std::max(share, kBrutalMinAckShare);
}

// A rate of 8000000 with share 0.8 sends 10000000 bytes per second; at a 50 ms round trip the
// window is 1000000 bytes. The floor of ten packets keeps the window open while the round trip is
// tiny or zero. `ack_share` must be above zero.
BrutalSending BrutalSizing(uint64_t rate, double ack_share, uint64_t smoothed_rtt_ns, size_t max_udp_payload) {
  double send_rate = static_cast<double>(rate) / ack_share;  // bytes per second
  double window = send_rate * static_cast<double>(smoothed_rtt_ns) / 1e9 * kBrutalWindowRTTs;
  auto floor = static_cast<double>(10 * max_udp_payload);
  return {send_rate / 1e9, static_cast<uint64_t>(std::max(window, floor))};
}

BrutalArm::BrutalArm(BrutalController** out) { t_brutal_arm = {out, nullptr}; }
// Disarms even when no constructor ran, so a later connection on this thread is not captured with
// a dangling `out`.
BrutalArm::~BrutalArm() { t_brutal_arm = {}; }

// Takes effect at the next callback that reads the rate; nothing is recomputed here.
void SetBrutalRate(BrutalController& controller, uint64_t bytes_per_second) {
  controller.rate.store(bytes_per_second, std::memory_order_relaxed);
}

uint64_t BrutalRate(const BrutalController& controller) { return controller.rate.load(std::memory_order_relaxed); }

// The exchange succeeds only while the pointer is null, so the first sink stays and later ones are
// ignored.
void SetBrutalDebug(BrutalController& controller, const BrutalDebugSink* sink) {
  const BrutalDebugSink* none = nullptr;
  controller.debug.compare_exchange_strong(none, sink, std::memory_order_release, std::memory_order_relaxed);
}

namespace {

// The switchable controller's callbacks: BBR2's while no rate is set.
#define BRUTAL_INNER_OR_RETURN(name, ...)                     \
  BrutalController* b = BrutalController::Of(cc);             \
  uint64_t r = b->rate.load(std::memory_order_relaxed);       \
  if (r == 0) {                                               \
    if (b->inner.name) b->inner.name(&b->inner, __VA_ARGS__); \
    return;                                                   \
  }

// Counted even while BBR2 decides, so a rate set later starts with a filled loss window.
void BrutalOnPktAcked(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts) {
  BrutalController* b = BrutalController::Of(cc);
  ++b->SlotAt(ts).acked;
  if (b->rate.load(std::memory_order_relaxed) == 0 && b->inner.on_pkt_acked)
    b->inner.on_pkt_acked(&b->inner, cstat, pkt, ts);
}

void BrutalOnPktLost(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts) {
  BrutalController* b = BrutalController::Of(cc);
  ++b->SlotAt(ts).lost;
  if (b->rate.load(std::memory_order_relaxed) == 0 && b->inner.on_pkt_lost)
    b->inner.on_pkt_lost(&b->inner, cstat, pkt, ts);
}

void BrutalCongestionEvent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp sent_ts, ngtcp2_tstamp ts) {
  BRUTAL_INNER_OR_RETURN(congestion_event, cstat, sent_ts, ts);
  b->Apply(cstat, ts, r);
}

// With a rate set there is nothing to undo, because congestion never lowered the window.
void BrutalOnSpuriousCongestion(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
  BRUTAL_INNER_OR_RETURN(on_spurious_congestion, cstat, ts);
}

void BrutalOnPersistentCongestion(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
  BRUTAL_INNER_OR_RETURN(on_persistent_congestion, cstat, ts);
  b->Apply(cstat, ts, r);
}

void BrutalOnAckRecv(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_ack* ack, ngtcp2_tstamp ts) {
  BRUTAL_INNER_OR_RETURN(on_ack_recv, cstat, ack, ts);
  b->Apply(cstat, ts, r);
}

// Apply runs first so that the time up to this packet is credited before its bytes are charged.
// The packet's own send time stands in for the timestamp this callback lacks.
void BrutalOnPktSent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt) {
  BRUTAL_INNER_OR_RETURN(on_pkt_sent, cstat, pkt);
  b->Apply(cstat, pkt->sent_ts, r);
  b->tokens -= static_cast<double>(pkt->pktlen);
}

void BrutalNewRTTSample(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
  BRUTAL_INNER_OR_RETURN(new_rtt_sample, cstat, ts);
  b->Apply(cstat, ts, r);
}

void BrutalReset(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
  BrutalController* b = BrutalController::Of(cc);
  // BBR2 keeps its state fresh for when the rate is taken away again.
  if (b->inner.reset) b->inner.reset(&b->inner, cstat, ts);
  b->slots = {};
  b->tokens = 0;
  // Applied after the inner reset, so that with a rate set its values replace what BBR2 wrote to
  // the statistics.
  uint64_t r = b->rate.load(std::memory_order_relaxed);
  if (r != 0) b->Apply(cstat, ts, r);
}

void BrutalEvent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_cc_event_type event, ngtcp2_tstamp ts) {
  BRUTAL_INNER_OR_RETURN(event, cstat, event, ts);
}

#undef BRUTAL_INNER_OR_RETURN

// Fixed bytes are enough here: the self-test creates and deletes its connection without sending a
// packet.
void BrutalSelfTestRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { std::memset(dest, 0x5a, len); }

int BrutalSelfTestNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
  cid->datalen = len;
  std::memset(cid->data, 0x33, len);
  std::memset(token, 0x44, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// Allocation through the test's own allocator, to see it reach the constructor.
void* BrutalSelfTestMalloc(size_t size, void*) { return std::malloc(size); }
void BrutalSelfTestFree(void* p, void*) { std::free(p); }
void* BrutalSelfTestCalloc(size_t n, size_t size, void*) { return std::calloc(n, size); }
void* BrutalSelfTestRealloc(void* p, size_t size, void*) { return std::realloc(p, size); }

}  // namespace

// Checks the version before touching the private layout, then creates a client connection through
// the wrap and compares what the constructor received with what was passed in. An empty error
// means success.
Error RunBrutalSelfTest(uint32_t expected_version) {
  const ngtcp2_info* info = ngtcp2_version(0);
  if (!info || static_cast<uint32_t>(info->version_num) != expected_version)
    return Error::New(std::string("ngtcp2 ") + (info ? info->version_str : "?") +
                      " is not the version Brutal was built for");
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = BrutalSelfTestRand;
  cb.get_new_connection_id = BrutalSelfTestNewCID;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // An unmistakable value, so a start time arriving in another argument's place would not match by
  // chance.
  settings.initial_ts = 0x0123456789abcdefull;
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = 8;
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                   nullptr};
  ngtcp2_mem mem{nullptr, BrutalSelfTestMalloc, BrutalSelfTestFree, BrutalSelfTestCalloc, BrutalSelfTestRealloc};

  BrutalController* controller = nullptr;
  BrutalProbe probe;
  ngtcp2_conn* conn = nullptr;
  int rv;
  {
    BrutalArm arm(&controller);
    // Set after the arm is built, because its constructor writes a null probe.
    t_brutal_arm.probe = &probe;
    rv =
        ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, &mem, nullptr);
  }
  if (rv != 0) return Error::New(std::string("self-test connection: ") + ngtcp2_strerror(rv));
  Error err;
  if (!probe.called || !controller) {
    err = Error::New("the BBR2 constructor is not reached through the wrap");
  } else if (probe.initial_ts != settings.initial_ts || probe.mem != &mem) {
    err = Error::New("the BBR2 constructor takes other arguments than Brutal expects");
  } else {
    // The statistics the constructor got must be the connection's own.
    probe.cstat->cwnd = 0x4242;
    ngtcp2_conn_stat seen;
    ngtcp2_conn_get_conn_stat(conn, &seen);
    // The value was written through the constructor's pointer and read back through the public
    // call, so a match shows both reach the same field at the same offset.
    if (seen.cwnd != 0x4242) err = Error::New("the connection statistics are laid out otherwise");
  }
  // Also frees the switchable controller through the wrapped destructor, so `controller` must not
  // be used afterwards.
  ngtcp2_conn_del(conn);
  return err;
}

namespace {
std::mutex brutal_state_mu;
std::optional<Error> brutal_state;
}  // namespace

// The lock is held throughout the self-test, so concurrent first callers wait for one run and
// share its result.
Error BrutalUnavailable() {
  std::lock_guard lock(brutal_state_mu);
  if (!brutal_state) brutal_state = RunBrutalSelfTest(kBrutalLibraryVersion);
  return *brutal_state;
}

// Called before the first query, this also keeps the self-test from running.
void SetBrutalUnavailable(Error why) {
  std::lock_guard lock(brutal_state_mu);
  brutal_state = std::move(why);
}

}  // namespace quorlane::quic

using quorlane::quic::BrutalController;

// Builds plain BBR2 unless the thread is armed. Otherwise the real constructor fills `inner`, and
// the library's own table is pointed at the switchable callbacks.
extern "C" int __wrap_ngtcp2_cc_bbr2_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, ngtcp2_conn_stat* cstat, ngtcp2_rst* rst,
                                             ngtcp2_tstamp initial_ts, ngtcp2_rand rand,
                                             const ngtcp2_rand_ctx* rand_ctx, const ngtcp2_mem* mem) {
  auto arm = quorlane::quic::t_brutal_arm;
  // Disarmed before anything can fail, so one arm covers one controller.
  quorlane::quic::t_brutal_arm = {};
  if (!arm.out) return __real_ngtcp2_cc_bbr2_cc_init(cc, log, cstat, rst, initial_ts, rand, rand_ctx, mem);
  if (arm.probe) *arm.probe = {true, cstat, initial_ts, mem};
  auto* b = new (std::nothrow) BrutalController;
  if (!b) return NGTCP2_ERR_NOMEM;
  if (int rv = __real_ngtcp2_cc_bbr2_cc_init(&b->inner, log, cstat, rst, initial_ts, rand, rand_ctx, mem); rv != 0) {
    delete b;
    return rv;
  }
  namespace q = quorlane::quic;
  // The layout puts a logger at the start of a controller's state, so the outer base carries it
  // too.
  b->base.log = log;
  cc->ccb = &b->base;
  cc->on_pkt_acked = q::BrutalOnPktAcked;
  cc->on_pkt_lost = q::BrutalOnPktLost;
  cc->congestion_event = q::BrutalCongestionEvent;
  cc->on_spurious_congestion = q::BrutalOnSpuriousCongestion;
  cc->on_persistent_congestion = q::BrutalOnPersistentCongestion;
  cc->on_ack_recv = q::BrutalOnAckRecv;
  cc->on_pkt_sent = q::BrutalOnPktSent;
  cc->new_rtt_sample = q::BrutalNewRTTSample;
  cc->reset = q::BrutalReset;
  cc->event = q::BrutalEvent;
  *arm.out = b;
  return 0;
}

// Both kinds of controller end here; the callback pointer tells them apart, so it must stay as the
// constructor set it.
extern "C" void __wrap_ngtcp2_cc_bbr2_cc_free(ngtcp2_cc* cc, const ngtcp2_mem* mem) {
  if (cc->on_ack_recv != quorlane::quic::BrutalOnAckRecv) {
    __real_ngtcp2_cc_bbr2_cc_free(cc, mem);
    return;
  }
  BrutalController* b = BrutalController::Of(cc);
  // The inner state goes back through the library's allocator first, while the wrapper, made with
  // new, is deleted after it.
  __real_ngtcp2_cc_bbr2_cc_free(&b->inner, mem);
  delete b;
}
