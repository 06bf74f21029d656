// Lines about clients that the control socket refused, limited so that a
// local user who connects in a loop cannot fill the disk through the
// helper's log: one line per peer uid per interval, with the number of
// refusals held back since that uid's last line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace corvane {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};
  // Peers remembered at once; past that the oldest are forgotten.
  static constexpr size_t kMaxPeers = 256;

  // The line to log for a refusal of `uid` at `now`, or empty when the
  // uid had its line in this interval already.
  std::string Refused(uid_t uid, Clock::time_point now);

 private:
  struct Peer {
    Clock::time_point logged;
    uint64_t held = 0;
  };
  std::mutex mu_;
  std::map<uid_t, Peer> peers_;
};

}  // namespace corvane
