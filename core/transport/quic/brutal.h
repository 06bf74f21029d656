// Brutal congestion control: a sender that holds a configured rate
// whatever the path loses, sending more the more it sees lost so that what
// arrives stays at the rate. Losses never slow it; only the rate set on the
// connection does. It is local to the sender, so peers need nothing of it.
//
// ngtcp2 offers no way to install a controller of our own, so a connection
// that may use Brutal is created with BBR2 and a link-time wrap of the
// library's BBR2 constructor puts a switchable controller in its place:
// BBR2 decides until a rate is set, Brutal from then on. Every other
// connection gets BBR2 unchanged. The wrap depends on the library's private
// layout, so a self-test checks it once; when it fails, Brutal is not
// offered and those connections stay on BBR2.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/common/result.h"

namespace quorlane::quic {

// The controller of one connection (owned by the library's connection).
class BrutalController;

// Whether Brutal can be installed here: the self-test's result, run once.
// The error says why not.
Error BrutalUnavailable();
inline bool BrutalAvailable() { return !BrutalUnavailable(); }
// Replaces the self-test's verdict (an empty error makes Brutal available
// again); tests use it to see connections fall back to BBR.
void SetBrutalUnavailable(Error why);

// The self-test against `expected_version` of the library (ngtcp2's
// version number, 0xMMmmpp): the version, then a connection created through
// the wrap must hand the constructor its own statistics, start time and
// allocator. Tests call it with another version to see it fail.
Error RunBrutalSelfTest(uint32_t expected_version);
// The library version the layout was read from.
inline constexpr uint32_t kBrutalLibraryVersion = 0x000c01;

// While one is alive, the next BBR2 controller created on this thread is
// the switchable one, and `*out` receives it.
class BrutalArm {
 public:
  explicit BrutalArm(BrutalController** out);
  ~BrutalArm();
  BrutalArm(const BrutalArm&) = delete;
  BrutalArm& operator=(const BrutalArm&) = delete;
};

// Bytes per second to hold; 0 hands the connection back to BBR2. Any thread.
void SetBrutalRate(BrutalController& controller, uint64_t bytes_per_second);
uint64_t BrutalRate(const BrutalController& controller);

// How a controller holding a rate is doing, for a debug log: the rate,
// the packets acknowledged and lost over the loss window, the share of
// acknowledged packets sizing used (floored), and what it set.
struct BrutalReport {
  uint64_t rate;
  uint64_t acked, lost;
  double ack_share;
  double pacing_bytes_per_second;
  uint64_t cwnd;
  uint64_t smoothed_rtt_ns;
};
using BrutalDebugSink = std::function<void(const BrutalReport&)>;
// While a rate is held, `*sink` is called at most once a second, on the
// connection's executor. Set once; `sink` must outlive the controller.
void SetBrutalDebug(BrutalController& controller, const BrutalDebugSink* sink);

// How Brutal sizes its sending from the losses it saw: the share of packets
// acknowledged over the last seconds (1 with too few samples, never below
// a floor, so loss cannot run the rate up without bound), and the pacing
// rate and window that share asks for.
struct BrutalSending {
  double pacing_bytes_per_ns;
  uint64_t cwnd;
};
double BrutalAckShare(uint64_t acked, uint64_t lost);
BrutalSending BrutalSizing(uint64_t rate, double ack_share, uint64_t smoothed_rtt_ns, size_t max_udp_payload);

}  // namespace quorlane::quic
