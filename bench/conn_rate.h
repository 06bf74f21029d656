// New connections under concurrency, for the benchmarks that race peers on
// connection set-up: many client threads each running one exchange after
// another for a fixed time, and a loopback target that answers each
// connection's first byte from several threads, so that neither side of
// the measurement is the bottleneck.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "bench/peers.h"

namespace bench {

struct RateRun {
  double per_second = 0;  // exchanges that succeeded, per second
  long done = 0, failed = 0;
};

// `clients` threads (on `cpus` when given) each run `exchange` until
// `seconds` have passed.
inline RateRun ConcurrentRate(int clients, int seconds, const std::function<bool()>& exchange,
                              const std::vector<int>& cpus = {}) {
  std::atomic<long> done{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      }
      while (std::chrono::steady_clock::now() < end) (exchange() ? done : failed)++;
    });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RateRun run;
  run.done = done;
  run.failed = failed;
  run.per_second = double(run.done) / elapsed;
  return run;
}

// Connect to 127.0.0.1:`port`, one byte there and back, close. Reads give
// up after `timeout_s`, so that a stuck tunnel fails the run instead of
// hanging it.
inline bool ByteExchange(uint16_t port, int timeout_s = 5) {
  int fd = Connect(port);
  if (fd < 0) return false;
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b = 'x';
  const bool ok = write(fd, &b, 1) == 1 && read(fd, &b, 1) == 1;
  close(fd);
  return ok;
}

// A loopback listener whose threads accept connections, answer each one's
// first byte and close it. The threads block in accept, where the kernel
// wakes one of them per connection: threads polling the listening socket
// would all be woken by each one, and the connecting process would pay
// for the herd.
class EchoTarget {
 public:
  explicit EchoTarget(int threads = 8) {
    fd_ = ListenLoopback(port_, 8192);
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        while (!stop_) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;  // interrupted, or the listener shut down
          // Blocking reads, bounded so that a silent peer cannot hold a
          // thread.
          timeval tv{5, 0};
          setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char b;
          if (read(c, &b, 1) == 1) (void)!write(c, &b, 1);
          close(c);
        }
      });
  }
  ~EchoTarget() {
    stop_ = true;
    // Wakes every thread blocked in accept.
    shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(fd_);
  }
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace bench
