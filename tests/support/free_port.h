// Loopback ports for tests that must name a port before something listens
// on it (an inbound's settings, a peer program's arguments). A port the
// kernel handed out and took back is free only for a moment: any process's
// next socket bound to port 0, or outgoing connection, may take it before
// the test binds it. So test ports come from below the kernel's ephemeral
// range, which neither ever takes, and each test process claims a block
// of them for its whole life (a lock on a file of the block), so two
// processes never hand out the same port. Within its block a process
// hands out ports in turn, each one free for TCP and UDP when checked.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace testutil {

namespace free_port_detail {

inline constexpr int kBlockSize = 64;
inline constexpr int kBlocks = 160;

// Whether `port` on 127.0.0.1 takes a socket of `type` now.
inline bool Bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port the kernel chooses: what is left once no block can be had.
inline uint16_t KernelPort() {
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const uint16_t port = ntohs(a.sin_port);
    if (Bindable(SOCK_DGRAM, port) || attempt == 50) return port;
  }
}

class Allocator {
 public:
  Allocator() {
    // The blocks end where the ephemeral range begins.
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
      std::fclose(f);
    }
    const int first = low - kBlocks * kBlockSize;
    if (first < 1024) return;
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec) / "quorlane-test-ports";
    // Shared by every user's tests, as /tmp is.
    if (std::filesystem::create_directories(dir, ec))
      std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    for (int i = 0; i < kBlocks; ++i) {
      const int block = (::getpid() + i) % kBlocks;
      const std::string path = (dir / std::to_string(block)).string();
      // A lock needs no write access: another user's file serves as well.
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Held until the process ends.
        lock_fd_ = fd;
        base_ = first + block * kBlockSize;
        return;
      }
      ::close(fd);
    }
  }

  uint16_t Next() {
    std::lock_guard<std::mutex> lock(mu_);
    if (base_ > 0) {
      for (int tried = 0; tried < kBlockSize; ++tried) {
        const auto port = static_cast<uint16_t>(base_ + next_);
        next_ = (next_ + 1) % kBlockSize;
        if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
      }
    }
    return KernelPort();
  }

 private:
  std::mutex mu_;
  int lock_fd_ = -1;
  int base_ = 0;
  int next_ = 0;
};

// Claimed as the test program starts, so a test that counts its open
// descriptors never sees the lock appear.
inline Allocator allocator;

}  // namespace free_port_detail

// A loopback port free for both TCP and UDP that no other test process
// hands out, and that the kernel gives nobody else.
inline uint16_t FreePort() { return free_port_detail::allocator.Next(); }

}  // namespace testutil
