// TLS benchmark: one bulk stream from our TLS server to our TLS client, from
// nginx to our client and from nginx to curl (the reference client);
// handshakes per second of our client and server beside openssl s_time
// and nginx; and the resident memory of idle TLS connections, ours and
// nginx's. Prints figures and ratios; the kernel's TLS offload is reported
// as present or absent.
//
//   tls_bench [seconds per bulk run] [idle connections] [handshake rounds]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/certificate_gen.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"

// Declared here because posix_spawnp takes the environment as an argument; passing it on gives
// children the same PATH and settings as this process.
extern char** environ;

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace tls_bench {

namespace asio = boost::asio;
using namespace quorlane;
using Clock = std::chrono::steady_clock;

namespace {

// Members are built in the order written: the context, then the guard that keeps run() from
// returning while there is no work, then the thread, which enters run() at once. One thread runs
// the context, so its coroutines never execute at the same moment.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // stop() makes run() return even with coroutines still suspended, such as a server holding an
  // idle connection. The join has to finish before the context is destroyed.
  ~IoThread() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <typename F>
  auto Run(F make) {
    // Blocks the caller until the coroutine ends, so calling this from the context's own thread
    // would deadlock. The coroutine reads its captures from the lambda object, which `make` keeps
    // alive until get() returns.
    return asio::co_spawn(io, make(), asio::use_future).get();
  }
  // The same for a coroutine whose result has no empty state.
  tls::TLSConnPtr Open(tls::TLSClientConfig& config, uint16_t port);
};

// Reads the VmRSS line of /proc status, already in KiB; pid 0 means this process. stol skips the
// blanks after the label and stops at the unit. Gives 0 when the file or the line is absent.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Starts a program, looked up in PATH when its name has no slash, with stdout sent to `out` and
// stderr discarded. Returns -1 if it can't be started. A started child stays a zombie after it
// ends until WaitPid collects it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call; the list must end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child ends: its exit code, or -1 if a signal ended it. Reaping also adds the
// child's CPU time to the total that ChildrenCPUSeconds reads.
int WaitPid(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

network::Socksaddr Loopback(uint16_t port) { return network::Socksaddr(asio::ip::make_address("127.0.0.1"), port); }

// Binding to port 0 lets the kernel choose. The acceptor closes on return, so another process can
// then bind the number.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Tries up to 300 times with 10 ms between attempts, so about 3 seconds in all. Each attempt uses
// a fresh socket, since one whose connect failed can't be relied on for another try.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Our TLS server: each connection is handshaken, then sent `bulk` bytes
// (0: kept open and idle until the client leaves).
class Server {
 public:
  // Binds to a port the kernel picks and reads it back, so port() is valid once the constructor
  // returns. The accept loop keeps using this object from the io thread.
  Server(IoThread& io, tls::TLSServerConfigPtr config, uint64_t bulk)
      : io_(io), config_(std::move(config)), acceptor_(io.io), bulk_(bulk) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io.io, Accept(), asio::detached);
  }
  ~Server() {
    // The acceptor is in use on the io thread, so it is closed there, and Run waits for that. The
    // pending accept then fails and ends its loop. The IoThread must therefore still be running,
    // which Main ensures by declaring it before its servers.
    io_.Run([this]() -> network::Task<void> {
      acceptor_.close();
      co_return;
    });
  }
  uint16_t port() const { return port_; }

 private:
  network::Task<void> Accept() {
    for (;;) {
      // as_tuple turns an accept failure into a value instead of an exception; any such failure
      // ends the loop.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that is held idle doesn't keep the next
      // from being accepted.
      asio::co_spawn(io_.io, Serve(network::TcpConn::Make(std::move(socket))), asio::detached);
    }
  }
  network::Task<void> Serve(network::ConnPtr tcp) {
    // A failed handshake only ends this connection; the accept loop carries on.
    auto conn = co_await tls::ServerHandshake(Context::Background(), tcp, *config_);
    if (!conn) co_return;
    if (bulk_) {
      // One zero-filled buffer shared by all connections, which is fine as it is only read from.
      static std::vector<std::byte> chunk(64 * 1024);
      // Whole chunks are sent, so the total is rounded up: for 12,500,000,000 bytes the loop
      // writes 190,735 chunks, or 12,500,008,960 bytes. A write error stops it early.
      for (uint64_t sent = 0; sent < bulk_; sent += chunk.size())
        if (co_await (*conn)->Write(chunk)) break;
      (void)(*conn)->Close();
      co_return;
    }
    // Holds the connection until the client closes it.
    std::byte buf[64];
    // Data from the client would end the hold too; the result itself doesn't matter.
    [[maybe_unused]] auto closed = co_await (*conn)->Read(buf);
    (void)(*conn)->Close();
  }

  IoThread& io_;
  tls::TLSServerConfigPtr config_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  uint64_t bulk_;
};

// Dials TCP, then runs the TLS handshake over it, passing on the error of whichever step failed.
// `config` is held by reference and must outlive the coroutine.
network::Task<Result<tls::TLSConnPtr>> Connect(tls::TLSClientConfig& config, uint16_t port) {
  auto tcp = co_await network::DialTcp(Context::Background(), Loopback(port));
  if (!tcp) co_return tcp.error();
  co_return co_await tls::ClientHandshake(Context::Background(), *tcp, config);
}

// Reads until the end, optionally after sending `request`; bytes per second.
double Download(IoThread& io, tls::TLSClientConfig& config, uint16_t port, const std::string& request) {
  // The lambda can capture by reference because Run doesn't return before the coroutine is done.
  return io.Run([&]() -> network::Task<double> {
    auto conn = co_await Connect(config, port);
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().Text().c_str());
      co_return 0.0;
    }
    if (!request.empty()) {
      auto request_bytes = std::as_bytes(std::span(request));
      if (Error e = co_await (*conn)->Write(request_bytes)) {
        std::fprintf(stderr, "request: %s\n", e.Text().c_str());
        co_return 0.0;
      }
    }
    static std::vector<std::byte> buf(64 * 1024);
    uint64_t got = 0;
    // The clock starts after the handshake and the request, so neither counts against the rate.
    auto start = Clock::now();
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      // End of stream and a read error both land here, so the rate covers whatever arrived until
      // then. For nginx that includes the response headers.
      if (!n) break;
      got += *n;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)(*conn)->Close();
    co_return static_cast<double>(got) / seconds;
  });
}

// Opens and closes connections one after another until the time is up. The limit is checked before
// each one, so the last may run over; the rate divides by the time really taken. A failed connect
// ends the run early, and `made` gets the number completed.
double Handshakes(IoThread& io, tls::TLSClientConfig& config, uint16_t port, double seconds, int* made = nullptr) {
  return io.Run([&]() -> network::Task<double> {
    auto start = Clock::now();
    int done = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      auto conn = co_await Connect(config, port);
      if (!conn) break;
      (void)(*conn)->Close();
      ++done;
    }
    if (made) *made = done;
    co_return done / std::chrono::duration<double>(Clock::now() - start).count();
  });
}

// CPU seconds (user and system) of a thread of this process.
double ThreadCPUSeconds(std::thread& thread) {
  clockid_t clock;
  timespec ts{};
  // 0 stands for a clock that can't be read.
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of another process, from /proc.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name sits in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Skipping two characters lands on the state field.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both values are in clock ticks: at 100 ticks per second, 150 user and 50 system ticks make 2.0
  // seconds.
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A handshake figure: the rate, and the server's CPU time per handshake,
// which a loaded machine hardly moves; the best of the rounds is kept.
struct Rate {
  double per_second = 0;
  double server_cpu_ms = 0;
  double client_cpu_ms = 0;
  // Each figure is kept on its own, so they may come from different rounds: 900/s at 1.2 ms and
  // then 1000/s at 1.5 ms leaves 1000/s and 1.2 ms. Zero means not measured and never replaces a
  // CPU figure.
  void Keep(double rate, double server_ms, double client_ms) {
    per_second = std::max(per_second, rate);
    if (server_ms > 0 && (server_cpu_ms == 0 || server_ms < server_cpu_ms)) server_cpu_ms = server_ms;
    if (client_ms > 0 && (client_cpu_ms == 0 || client_ms < client_cpu_ms)) client_cpu_ms = client_ms;
  }
};

// CPU seconds that waited-for children have used so far.
double ChildrenCPUSeconds() {
  // A child counts only once it has been waited for, so a running nginx is not in this sum. The
  // difference taken around STime is thus the CPU time of s_time.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Connections per second that `openssl s_time` makes to `port`.
double STime(uint16_t port, double seconds, const std::string& out, int* made = nullptr) {
  // s_time takes whole seconds, so 2.5 becomes 2, and anything below 1 becomes 1.
  pid_t pid = Spawn({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time",
                     std::to_string(std::max(1, static_cast<int>(seconds)))},
                    out);
  WaitPid(pid);
  std::string text = Slurp(out);
  auto at = text.find("connections in");
  auto real = text.find("; ", at);
  if (at == std::string::npos) return 0;
  // "N connections in Ts; X connections/user sec"; the wall-clock form is
  // "N connections in T real seconds".
  auto real_at = text.find("real seconds");
  if (real_at != std::string::npos) {
    // Steps back to the start of the line holding the wall-clock form. With no newline before it,
    // npos + 1 wraps to 0, the start of the text. "1200 connections in 3 real seconds" gives 400
    // per second.
    auto line_start = text.rfind('\n', real_at);
    double n = 0, t = 0;
    std::sscanf(text.c_str() + line_start + 1, "%lf connections in %lf", &n, &t);
    if (made) *made = int(n);
    if (t > 0) return n / t;
  }
  (void)real;
  return 0;
}

// Drops the error and returns null on failure, so callers must check before keeping the
// connection.
tls::TLSConnPtr IoThread::Open(tls::TLSClientConfig& config, uint16_t port) {
  return Run([&]() -> network::Task<tls::TLSConnPtr> {
    auto conn = co_await Connect(config, port);
    co_return conn ? *conn : nullptr;
  });
}

// For example, 1.25e9 bytes per second is 10 Gbit/s.
double Gbit(double bytes_per_second) { return bytes_per_second * 8 / 1e9; }

}  // namespace

// The nginx parts are skipped when it is not installed or doesn't come up, leaving our own
// figures. Servers, connections and child processes must be gone before the temporary directory
// and the io threads are.
int Main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  // Writing to a socket the peer has closed then reports an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/quorlane-tls-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);

  // A CA-less leaf for 127.0.0.1, trusted by our client through pinning
  // its own certificate as the root.
  tls::IssueRequest leaf;
  leaf.common_name = "foo.test";
  leaf.dns_names = {"foo.test"};
  leaf.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  // The leaf expires an hour after the start, so a run longer than that would present an expired
  // certificate.
  leaf.not_after = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto pem = tls::IssueCertificate(leaf);
  // The files are for nginx; our own server and client get the same PEM text through their
  // options.
  std::ofstream(dir / "leaf.crt") << pem->certificate;
  std::ofstream(dir / "leaf.key") << pem->key;

  option::InboundTLSOptions server_options;
  server_options.enabled = true;
  server_options.certificate = {pem->certificate};
  server_options.key = {pem->key};
  auto server_config = *tls::NewServerWithOptions({Context::Background(), nullptr, server_options, false});
  option::OutboundTLSOptions client_options;
  client_options.enabled = true;
  // Connections are dialled by address, so the name the certificate carries has to be given here.
  client_options.server_name = "foo.test";
  client_options.certificate = {pem->certificate};
  auto client_config = *tls::NewSTDClient(Context::Background(), nullptr, "", client_options);

  // Separate threads let the two ends run in parallel and let ThreadCPUSeconds tell their CPU time
  // apart.
  IoThread client_io, server_io;
  const uint64_t bulk = static_cast<uint64_t>(seconds * 2.5e9);  // about `seconds` at 20 Gbit/s

  // nginx serving one large file, a configuration of its own in `dir`.
  uint16_t nginx_port = FreePort();
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "logs");
  {
    std::ofstream big(dir / "www" / "big");
    big.close();
    // Extending the empty file leaves a hole that reads as zeros, so gigabytes can be served
    // without being written first.
    fs::resize_file(dir / "www" / "big", bulk);
  }
  // With no master process and no daemon, the pid that Spawn returns is the whole server. The CPU
  // and memory readings and the final signal all depend on that.
  std::ofstream(dir / "nginx.conf") << "worker_processes 1;\nmaster_process off;\ndaemon off;\npid "
                                    << (dir / "nginx.pid").string() << ";\nerror_log "
                                    << (dir / "logs/error.log").string()
                                    << ";\nevents { worker_connections 8192; }\nhttp {\n access_log off;\n"
                                    << " client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                    << " keepalive_timeout 600s;\n"
                                    << " server {\n  listen 127.0.0.1:" << nginx_port << " ssl;\n"
                                    << "  ssl_certificate " << (dir / "leaf.crt").string() << ";\n"
                                    << "  ssl_certificate_key " << (dir / "leaf.key").string() << ";\n"
                                    << "  root " << (dir / "www").string() << ";\n }\n}\n";
  pid_t nginx = -1;
  if (access("/usr/sbin/nginx", X_OK) == 0) {
    nginx = Spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    if (!WaitListening(nginx_port)) {
      kill(nginx, SIGKILL);
      WaitPid(nginx);
      nginx = -1;
    }
  }
  // "Connection: close" makes nginx end the stream after the file, which is what lets the read
  // loop in Download finish.
  std::string get = "GET /big HTTP/1.1\r\nHost: foo.test\r\nConnection: close\r\n\r\n";

  std::printf("bulk, one stream, %.1f GB each:\n", bulk / 1e9);
  Server bulk_server(server_io, server_config, bulk);
  // No request is needed: our server starts sending as soon as the handshake is done.
  double ours = Download(client_io, *client_config, bulk_server.port(), "");
  std::printf("  our server -> our client    %6.2f Gbit/s\n", Gbit(ours));
  if (nginx > 0) {
    double from_nginx = Download(client_io, *client_config, nginx_port, get);
    std::string out = (dir / "curl.out").string();
    // The body is thrown away, and only the measured speed, in bytes per second, reaches stdout
    // and so the output file. -k is needed because curl has not been told to trust this
    // certificate.
    WaitPid(Spawn({"curl", "-s", "-k", "-o", "/dev/null", "-w", "%{speed_download}", "--http1.1",
                   "https://127.0.0.1:" + std::to_string(nginx_port) + "/big"},
                  out));
    double curl = std::atof(Slurp(out).c_str());
    std::printf("  nginx -> our client         %6.2f Gbit/s\n", Gbit(from_nginx));
    std::printf("  nginx -> curl               %6.2f Gbit/s\n", Gbit(curl));
    if (curl > 0)
      std::printf("  ratios to nginx -> curl: ours->ours %.2f, nginx->ours %.2f\n", ours / curl, from_nginx / curl);
  }

  std::printf("handshakes per second (TLS 1.3, RSA 2048, one client at a time; best of %d alternating rounds;\n"
              "CPU ms per handshake of each end beside it):\n",
              rounds);
  Server idle_server(server_io, server_config, 0);
  Rate ours_ours, stime_ours, ours_nginx, stime_nginx;
  // Half the bulk time, but at least one second. With 5 given, our client runs for 2.5 seconds and
  // s_time for 2; each rate uses its own time.
  const double hs_seconds = std::max(1.0, seconds / 2);
  auto ours_server_cpu = [&] { return ThreadCPUSeconds(server_io.thread); };
  auto nginx_cpu = [&] { return nginx > 0 ? ProcessCPUSeconds(nginx) : 0.0; };
  // One run against `port`: by our client or by s_time, with the server's
  // CPU read through `cpu`.
  auto run = [&](Rate& into, bool ours, uint16_t port, auto cpu, const std::string& out) {
    int made = 0;
    const double before = cpu();
    // Our client's work happens on its io thread, while s_time is a child process, so each is read
    // from a different clock.
    const double client_before = ours ? ThreadCPUSeconds(client_io.thread) : ChildrenCPUSeconds();
    const double rate = ours ? Handshakes(client_io, *client_config, port, hs_seconds, &made)
                             : STime(port, hs_seconds, out, &made);
    const double client_used = (ours ? ThreadCPUSeconds(client_io.thread) : ChildrenCPUSeconds()) - client_before;
    into.Keep(rate, made ? (cpu() - before) * 1e3 / made : 0, made ? client_used * 1e3 / made : 0);
  };
  // Cycling through the pairings in every round spreads a passing load over them instead of
  // letting it fall on one.
  for (int round = 0; round < rounds; ++round) {
    run(ours_ours, true, idle_server.port(), ours_server_cpu, "");
    run(stime_ours, false, idle_server.port(), ours_server_cpu, (dir / "stime1.out").string());
    if (nginx > 0) {
      run(ours_nginx, true, nginx_port, nginx_cpu, "");
      run(stime_nginx, false, nginx_port, nginx_cpu, (dir / "stime2.out").string());
    }
  }
  auto row = [](const char* name, const Rate& r) {
    std::printf("  %-28s %8.0f /s  %6.2f ms server CPU  %6.2f ms client CPU\n", name, r.per_second, r.server_cpu_ms,
                r.client_cpu_ms);
  };
  row("our client -> our server", ours_ours);
  row("s_time -> our server", stime_ours);
  if (nginx > 0) {
    row("our client -> nginx", ours_nginx);
    row("s_time -> nginx", stime_nginx);
    // Guards the divisions by this rate. A rate ratio above 1 favours our side, a CPU ratio below
    // 1 does; the CPU ratio shows 0 when nginx has no CPU figure.
    if (stime_nginx.per_second > 0)
      std::printf("  ratios: our server/nginx (s_time) %.2f rate, %.2f CPU; our client/s_time (to nginx) %.2f\n",
                  stime_ours.per_second / stime_nginx.per_second,
                  stime_nginx.server_cpu_ms > 0 ? stime_ours.server_cpu_ms / stime_nginx.server_cpu_ms : 0,
                  ours_nginx.per_second / stime_nginx.per_second);
  }

  std::printf("resident memory of %d idle TLS connections:\n", idle);
  // Gives heap freed by the earlier runs back to the kernel. New connections would otherwise reuse
  // it without raising the resident size, and the cost per connection would come out too low.
  malloc_trim(0);
  long before = RssKiB(0);
  std::vector<tls::TLSConnPtr> conns;
  for (int i = 0; i < idle; ++i) {
    // Failed opens are left out, and the growth is divided by the connections actually held.
    if (auto conn = client_io.Open(*client_config, idle_server.port())) conns.push_back(conn);
  }
  // In TLS 1.3 the client finishes its handshake before the server does, so the server ends get
  // time to settle before the reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = RssKiB(0);
  std::printf("  ours, client and server ends   %6.1f KiB per connection (both ends in this process)\n",
              static_cast<double>(after - before) / std::max<size_t>(1, conns.size()));
  // The connections live on the client's io thread, so they are closed there, and Run waits until
  // all have been.
  client_io.Run([&]() -> network::Task<void> {
    for (auto& c : conns) (void)c->Close();
    co_return;
  });
  conns.clear();
  if (nginx > 0) {
    malloc_trim(0);
    // With nginx as the server, the growth of this process comes from the client ends alone. If
    // nginx grows by 40,000 KiB over 1000 connections, that is 40 KiB each.
    long nginx_before = RssKiB(nginx), client_before = RssKiB(0);
    std::vector<tls::TLSConnPtr> held;
    for (int i = 0; i < idle; ++i) {
      if (auto conn = client_io.Open(*client_config, nginx_port)) held.push_back(conn);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long nginx_after = RssKiB(nginx), client_after = RssKiB(0);
    // At least 1, so that no successful open doesn't divide by zero.
    const double n = static_cast<double>(std::max<size_t>(1, held.size()));
    std::printf("  nginx, server end only         %6.1f KiB per connection\n", (nginx_after - nginx_before) / n);
    std::printf("  ours, client end only (to nginx) %4.1f KiB per connection\n", (client_after - client_before) / n);
    client_io.Run([&]() -> network::Task<void> {
      for (auto& c : held) (void)c->Close();
      co_return;
    });
    held.clear();
  }

  // Shows whether the kernel lists TLS among its TCP upper-layer protocols, not whether the
  // connections above used it.
  std::string ulp = Slurp("/proc/sys/net/ipv4/tcp_available_ulp");
  std::printf("kernel TLS offload: %s (tcp_available_ulp: %s)\n",
              ulp.find("tls") != std::string::npos ? "available" : "not available", ulp.empty() ? "-" : ulp.c_str());

  if (nginx > 0) {
    // nginx is stopped and reaped before its directory is deleted.
    kill(nginx, SIGTERM);
    WaitPid(nginx);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace tls_bench
