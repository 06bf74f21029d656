// The count of open sockets of the process, and the watch on it that
// gives back what a burst of connections left behind once it is over,
// whatever became of the connections: relayed, refused, or closed in their
// handshake before anything routed them.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorlane::network {

// A peak of open sockets that makes the release run once three quarters of
// them have closed, and once more this much later, when the rest of the
// burst has closed as well.
inline constexpr int64_t kSocketReleasePeak = 1024;
inline constexpr std::chrono::seconds kSocketReleaseAgainAfter{1};

// Every stream and packet connection counts itself for its lifetime. A
// close that ends a burst as above has ReleaseIdleConnectionMemory run on
// the I/O pool of the closing thread; a close on another thread releases
// nothing.
void CountSocketOpened();
void CountSocketClosed();

// Open stream and packet connections over all threads (for tests and
// memory reports).
int64_t OpenSockets();

}  // namespace quorlane::network
