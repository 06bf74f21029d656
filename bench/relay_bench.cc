// Relay benchmark: one bulk TCP stream over loopback with iperf3, directly,
// through the connection manager (its two-thread, splice and one-thread
// buffer copies) and through
// socat and v2ray (a dokodemo-door inbound to a freedom outbound) as
// reference relays, with the CPU time of the relaying process per GB
// (ours and v2ray's); then the resident memory of idle relayed
// connections and after they close.
//
//   relay_bench [seconds per run] [idle connections] [rounds] [pin]
//
// Each round runs the six configurations one after another, so slow
// phases of a shared machine hit all of them; the medians over the rounds
// are printed with the load average before and after. With `pin` set to 1
// the iperf3 client, the iperf3 server and the relay (or peer) each run
// on a core of their own (0, 1 and 2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound.h"
#include "core/common/network/buffer.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/splice.h"
#include "core/common/network/tcp_conn.h"
#include "core/route/conn.h"
#include "bench/direct_outbound.h"
#include "bench/peers.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace relay_bench {

namespace asio = boost::asio;
using namespace quorlane;
using asio::ip::tcp;

namespace {

using namespace bench;

// The relay under test: a listener whose connections go through the
// manager to `target`.
class Relay {
 public:
  enum class Mode { kTwoThreads, kSplice, kBuffers };
  Relay(uint16_t target, Mode mode, int cpu = -1)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), guard_(io_.get_executor()) {
    route::ConnectionManagerOptions options;
    options.copy.split = mode == Mode::kTwoThreads;
    options.copy.splice = mode == Mode::kSplice;
    manager_ = std::make_shared<route::ConnectionManager>(options);
    md_.EditIdentity().network = constant::Network::kTCP;
    md_.destination = network::Socksaddr(asio::ip::make_address("127.0.0.1"), target);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this, cpu] {
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      }
      io_.run();
    });
  }
  ~Relay() {
    Trim();
    asio::post(io_, [this] { acceptor_.close(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Trim() {
    asio::post(io_, asio::use_future([] {
                 network::TrimPipePool();
                 network::TrimBufferPool();
                 malloc_trim(0);
               }))
        .get();
  }

 private:
  network::Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Handle(network::TcpConn::Make(std::move(socket))), asio::detached);
    }
  }
  network::Task<void> Handle(network::ConnPtr conn) {
    (void)co_await manager_->NewConnection(Context::Background(), dialer_, conn, md_);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<route::ConnectionManager> manager_;
  std::shared_ptr<DirectOutbound> dialer_ = std::make_shared<DirectOutbound>();
  adapter::InboundContext md_;
  std::thread thread_;
};

// v2ray relaying `port` to `target`, from a configuration in a temporary
// file that is removed once v2ray listens; -1 when v2ray is not there.
pid_t SpawnV2Ray(uint16_t port, uint16_t target, int cpu) {
  char path[] = "/tmp/relay-bench-v2ray-XXXXXX.json";
  int fd = mkstemps(path, 5);
  if (fd < 0) return -1;
  nlohmann::json inbound = {{"listen", "127.0.0.1"},
                            {"port", port},
                            {"protocol", "dokodemo-door"},
                            {"settings", {{"address", "127.0.0.1"}, {"port", target}, {"network", "tcp"}}}};
  nlohmann::json cfg = {{"log", {{"loglevel", "none"}}},
                        {"inbounds", nlohmann::json::array({inbound})},
                        {"outbounds", nlohmann::json::array({{{"protocol", "freedom"}}})}};
  std::string text = cfg.dump();
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // Pinned through taskset so that every runtime thread starts on the core.
  std::vector<std::string> args = {"v2ray", "-config", path};
  if (cpu >= 0) args.insert(args.begin(), {"taskset", "-c", std::to_string(cpu)});
  pid_t pid = written ? Spawn(args) : -1;
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    pid = -1;
  }
  unlink(path);
  return pid;
}

// One iperf3 run through `port` (Gbit/s), and the CPU seconds that `pid`,
// the relaying process, spent per GB of it, added to `cpu`: a figure that
// the load of a shared machine moves less than the rate.
double IperfCpu(uint16_t port, int seconds, bool pin, pid_t pid, std::vector<double>& cpu) {
  const double before = pid > 0 ? ProcessCpuSeconds(pid) : 0;
  const double gbits = Iperf(port, seconds, pin);
  const double used = pid > 0 ? ProcessCpuSeconds(pid) - before : 0;
  cpu.push_back(gbits > 0 && pid > 0 ? used / (gbits * seconds / 8) : -1);
  return gbits;
}

void MemoryRun(int count) {
  // The destination: a plain listener whose accepted sockets stay open.
  uint16_t target;
  int listen_fd = ListenLoopback(target, 8192);

  std::vector<int> clients, servers;
  clients.reserve(count);
  servers.reserve(count);
  {
    Relay relay(target, Relay::Mode::kTwoThreads);
    // Warm up: one relayed connection moves a byte each way and closes.
    auto exchange = [&](int c, int s) {
      char b = 'x';
      return write(c, &b, 1) == 1 && read(s, &b, 1) == 1 && write(s, &b, 1) == 1 && read(c, &b, 1) == 1;
    };
    {
      int c = Connect(relay.port());
      int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      exchange(c, s);
      close(c);
      close(s);
    }
    usleep(100000);
    relay.Trim();
    malloc_trim(0);
    long before = RssKiB();
    // Two rounds: the second shows whether memory freed by the first is
    // reused rather than lost.
    for (int round = 1; round <= 2; ++round) {
      int ok = 0;
      for (int i = 0; i < count; ++i) {
        int c = Connect(relay.port());
        int s = c >= 0 ? accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (c < 0 || s < 0) {
          std::fprintf(stderr, "connection %d failed\n", i);
          if (c >= 0) close(c);
          break;
        }
        ok += exchange(c, s);
        clients.push_back(c);
        servers.push_back(s);
      }
      usleep(200000);
      long idle = RssKiB();
      if (getenv("RELAY_BENCH_MALLOC_STATS")) malloc_stats();
      for (int fd : clients) close(fd);
      for (int fd : servers) close(fd);
      clients.clear();
      servers.clear();
      usleep(500000);
      relay.Trim();
      malloc_trim(0);
      long after = RssKiB();
      if (getenv("RELAY_BENCH_MALLOC_STATS")) malloc_stats();
      double per_conn = count ? (idle - before) * 1024.0 / count : 0;
      std::printf("round %d: %d idle relayed connections (%d exchanged a byte each way)\n", round, count, ok);
      std::printf("  resident memory: before %ld KiB, idle %ld KiB, after close %ld KiB\n", before, idle, after);
      std::printf("  per idle relayed connection: %.0f bytes (%.2f KiB) above the first baseline\n", per_conn,
                  per_conn / 1024);
      std::printf("  after close: %ld sockets, %ld buffers, %ld pipes still open, %ld KiB of connection slabs mapped\n",
                  (long)network::OpenSockets(), (long)network::BuffersInUse(), (long)network::PipesInUse(),
                  (long)(network::ConnMemoryBytes() / 1024));
    }
  }
  close(listen_fd);
}

}  // namespace

int Main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int idle = argc > 2 ? std::atoi(argv[2]) : 4000;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  bool pin = argc > 4 && std::atoi(argv[4]) != 0;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  if (seconds > 0) {
    uint16_t iperf_port = FreePort();
    pid_t server = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
    if (server < 0 || !WaitListening(iperf_port)) {
      std::fprintf(stderr, "iperf3 server did not start\n");
      Stop(server);
      return 1;
    }
    const int relay_cpu = pin ? 2 : -1;
    std::string load_before = LoadAverage();
    std::vector<double> direct, split, spliced, copied, via_socat, via_v2ray;
    std::vector<double> split_cpu, spliced_cpu, copied_cpu, v2ray_cpu;
    {
      // Both relays live for all rounds, so each round measures the same
      // warmed-up relays.
      Relay split_relay(iperf_port, Relay::Mode::kTwoThreads, relay_cpu);
      Relay splice_relay(iperf_port, Relay::Mode::kSplice, relay_cpu);
      Relay copy_relay(iperf_port, Relay::Mode::kBuffers, relay_cpu);
      for (int round = 0; round < rounds; ++round) {
        direct.push_back(Iperf(iperf_port, seconds, pin));
        split.push_back(IperfCpu(split_relay.port(), seconds, pin, getpid(), split_cpu));
        spliced.push_back(IperfCpu(splice_relay.port(), seconds, pin, getpid(), spliced_cpu));
        copied.push_back(IperfCpu(copy_relay.port(), seconds, pin, getpid(), copied_cpu));
        uint16_t socat_port = FreePort();
        pid_t socat = Spawn({"socat", "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
                             "TCP:127.0.0.1:" + std::to_string(iperf_port)});
        if (pin && socat > 0) {
          // The forked relaying child inherits the listener's core.
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(relay_cpu, &set);
          sched_setaffinity(socat, sizeof set, &set);
        }
        via_socat.push_back(WaitListening(socat_port) ? Iperf(socat_port, seconds, pin) : -1);
        Stop(socat);
        uint16_t v2ray_port = FreePort();
        pid_t v2ray = SpawnV2Ray(v2ray_port, iperf_port, relay_cpu);
        via_v2ray.push_back(v2ray > 0 ? IperfCpu(v2ray_port, seconds, pin, v2ray, v2ray_cpu) : -1);
        Stop(v2ray);
      }
    }
    Stop(server);
    std::string load_after = LoadAverage();
    double d = Median(direct);
    std::printf(
        "single TCP stream over loopback, %d s per run, %d rounds%s (Gbit/s median, ratio to direct; all runs)\n",
        seconds, rounds, pin ? ", pinned to cores 0-2" : "");
    std::printf("  load average before %s, after %s\n", load_before.c_str(), load_after.c_str());
    auto line = [&](const char* name, const std::vector<double>& v) {
      std::printf("  %-30s %7.2f  %.2f  [%s]\n", name, Median(v), Median(v) / d, List(v).c_str());
    };
    line("direct", direct);
    line("connection manager (2 threads)", split);
    line("connection manager (splice)", spliced);
    line("connection manager (buffers)", copied);
    line("socat", via_socat);
    line("v2ray", via_v2ray);
    std::printf("  CPU seconds of the relaying process per GB relayed (median; all runs)\n");
    auto cpu_line = [&](const char* name, const std::vector<double>& v) {
      std::printf("  %-30s %7.3f s/GB  [%s]\n", name, Median(v), List(v).c_str());
    };
    cpu_line("connection manager (2 threads)", split_cpu);
    cpu_line("connection manager (splice)", spliced_cpu);
    cpu_line("connection manager (buffers)", copied_cpu);
    cpu_line("v2ray", v2ray_cpu);
  }
  if (idle > 0) MemoryRun(idle);
  return 0;
}

}  // namespace relay_bench
