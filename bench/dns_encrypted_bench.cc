// Queries per second of the "tls" and "https" DNS servers with 1 and 50
// queries in flight, beside a reference client keeping as many in flight
// against the same peers: unbound serving DNS over TLS (asked by the
// bench's own pipelining client) and dnsdist's DNS-over-HTTPS listener
// (HTTP/2, asked by h2load), both answering from their own configuration.
// dnsperf (2.11) is no reference here: over TCP it stalls at one query in
// flight. The "quic" and "h3" servers have no Debian peer that answers
// them: they ask small DNS-over-QUIC and DNS-over-HTTP/3 servers on our
// QUIC layer that answer every query at once, and their rate is shown
// beside our "https" server's against dnsdist.
//
//   dns_encrypted_bench [seconds]
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "bench/dns_peers.h"
#include "bench/dns_reference_clients.h"
#include "core/common/service/registry.h"
#include "core/dns/message.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "core/log/factory.h"
#include "core/option/dns_servers.h"
#include "core/common/network/task_group.h"
#include "core/common/network/udp_conn.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/http3/session.h"
#include "core/transport/tls/certificate_gen.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace dns_encrypted_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorlane;
using dnsbench::Spawn;
using dnsbench::Stop;

namespace {

// Measures how many DNS queries per second our encrypted DNS servers complete over loopback, and
// prints each rate beside a reference. Main writes certificates and configurations to a temporary
// directory, starts unbound and dnsdist, and waits for their TLS and HTTPS ports. Ours then builds
// a fresh transport for each row and keeps a set number of queries in flight, after which the
// reference client asks the same peer. QuicDnsPeers supplies in-process servers for the QUIC and
// HTTP/3 rows. Certificates ties the parts together: the servers present its leaf, and our clients
// are given its CA.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Tries a TCP connect up to 100 times with a 50 ms pause after each refusal, so a peer gets about
// five seconds to come up. A successful connect shows only that the port is listening, not that
// queries are answered.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A CA and a leaf for 127.0.0.1 and foo.test, written to `dir`.
struct Certificates {
  // The CA has to be issued and parsed first, because the leaf is signed with its key. The leaf
  // goes to files, since unbound, dnsdist and the QUIC credentials all take paths, while the CA
  // stays in memory for Ours.
  explicit Certificates(const fs::path& dir) {
    auto now = std::chrono::system_clock::now();
    tls::IssueRequest ca_request;
    ca_request.common_name = "Bench CA";
    ca_request.certificate_authority = true;
    // Starting an hour back leaves room for small clock differences; the leaf takes over the same
    // two limits.
    ca_request.not_before = now - std::chrono::hours(1);
    ca_request.not_after = now + std::chrono::hours(24);
    ca = *tls::IssueCertificate(ca_request);
    auto ca_cert = tls::ParseCertificates(ca.certificate);
    auto ca_pair = tls::ParseKeyPair(ca.certificate, ca.key);
    tls::IssueRequest leaf_request;
    leaf_request.common_name = "foo.test";
    leaf_request.dns_names = {"foo.test"};
    leaf_request.ip_addresses = {"127.0.0.1"};
    leaf_request.not_before = ca_request.not_before;
    leaf_request.not_after = ca_request.not_after;
    // Parent and key are borrowed pointers: ca_cert and ca_pair must stay alive until the leaf has
    // been issued.
    leaf_request.parent = ca_cert.front().get();
    leaf_request.parent_key = ca_pair->key.get();
    auto leaf = *tls::IssueCertificate(leaf_request);
    cert = (dir / "leaf.crt").string();
    key = (dir / "leaf.key").string();
    std::ofstream(cert) << leaf.certificate;
    std::ofstream(key) << leaf.key;
  }
  tls::PEMPair ca;
  std::string cert, key;
};

// The query turned into its answer: one A record 192.0.2.1 for the first
// question (a name pointer to it), everything else kept.
std::string CannedAnswer(std::string_view query) {
  std::string out(query);
  // A DNS header is 12 bytes long, so anything shorter is returned as it came and the two header
  // writes below stay in bounds.
  if (out.size() < 12) return out;
  out[2] = static_cast<char>(out[2] | 0x80);  // QR
  out[7] = 1;                                 // ANCOUNT 1
  static constexpr char kRecord[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, '\xc0', 0, 2, 1};
  out.append(kRecord, sizeof kRecord);
  return out;
}

// DNS over QUIC and DNS over HTTP/3 on our QUIC layer, answering at once.
class QuicDnsPeers {
 public:
  // Members initialize in declaration order, so the thread is already running io_ before any
  // socket or endpoint exists. The work guard keeps run() from returning during that idle time.
  QuicDnsPeers(const Certificates& certs)
      : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    // Both endpoints present the same leaf and differ only in the ALPN name, which must match what
    // the client offers or the handshake fails.
    auto tls = [&](std::string alpn) {
      quic::ServerTLS t;
      t.credentials = *quic::ServerCredentials::Load(certs.cert, certs.key);
      t.alpn = {std::move(alpn)};
      return t;
    };
    // The sockets bind to port 0, so the kernel picks the ports; they are read back here for Main
    // to pass to Ours.
    auto doq_pc = Socket(), h3_pc = Socket();
    doq_port_ = doq_pc->LocalAddr().Port();
    h3_port_ = h3_pc->LocalAddr().Port();
    doq_ = quic::Endpoint::Make(doq_pc, {}, tls("doq"));
    h3_ = quic::Endpoint::Make(h3_pc, {}, tls("h3"));
    // Both serving loops belong to tasks_, which lets the destructor stop them and wait for them.
    tasks_.Spawn(io_.get_executor(), ServeDoQ(doq_));
    tasks_.Spawn(io_.get_executor(), quic::http3::Serve(h3_, [](const quic::http3::Request& r) {
                   return quic::http3::Response{200, {{"content-type", "application/dns-message"}}, CannedAnswer(r.body)};
                 }));
  }
  // The order matters. Closing the endpoints and stopping the tasks comes while the thread still
  // runs io_, as the tasks need it to finish. Only then is the guard released, the context stopped
  // and the thread joined, before the members it uses are destroyed.
  ~QuicDnsPeers() {
    (void)doq_->Close();
    (void)h3_->Close();
    tasks_.StopAll();
    (void)tasks_.Wait(std::chrono::seconds(5));
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t doq_port() const { return doq_port_; }
  uint16_t h3_port() const { return h3_port_; }

 private:
  network::PacketConnPtr Socket() {
    asio::ip::udp::socket s(io_, {asio::ip::make_address("127.0.0.1"), 0});
    return network::UdpPacketConn::Make(std::move(s));
  }
  // Each stream: a length-prefixed query in, its answer out.
  static network::Task<void> ServeDoQ(quic::EndpointPtr endpoint) {
    for (;;) {
      auto conn = co_await endpoint->Accept(Context::Background());
      // A failed accept is the loop's only way out.
      if (!conn) co_return;
      // The connection is passed as a parameter, not captured: parameters live in the coroutine's
      // frame, whereas the lambda object is a temporary that is gone once this statement ends. The
      // stream handler below follows the same rule.
      network::SpawnConnectionTask(endpoint->GetExecutor(), [](quic::ConnectionPtr c) -> network::Task<void> {
        for (;;) {
          auto s = co_await c->AcceptStream(Context::Background());
          if (!s) co_return;
          network::SpawnConnectionTask(c->GetExecutor(), [](quic::StreamPtr s) -> network::Task<void> {
            std::string query;
            std::vector<std::byte> buf(1024);
            // One stream carries one query, which may arrive in several pieces. They are gathered
            // until a read yields no value, and that is taken as the end of the query.
            for (;;) {
              auto n = co_await s->Read(buf);
              if (!n) break;
              query.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
            // Without both bytes of the length prefix there is no query, and substr(2) below would
            // throw on a shorter string.
            if (query.size() < 2) co_return (void)s->Close();
            std::string answer = CannedAnswer(std::string_view(query).substr(2));
            // The length goes out high byte first: an answer of 300 bytes is prefixed with 1 and
            // 44, as 300 = 1 * 256 + 44.
            std::string framed{static_cast<char>(answer.size() >> 8), static_cast<char>(answer.size() & 0xff)};
            framed += answer;
            (void)co_await s->Write(std::as_bytes(std::span(framed)));
            (void)s->Close();
          }(*s));
        }
      }(*conn));
    }
  }

  // Must stay ahead of guard_ and thread_, whose initializers use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  quic::EndpointPtr doq_, h3_;
  uint16_t doq_port_ = 0, h3_port_ = 0;
  network::TaskGroup tasks_;
};

// One server of `type` with `in_flight` workers asking it in a loop.
template <typename O>
double Ours(const char* type, uint16_t port, const std::string& ca, int in_flight, int seconds) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  Context ctx = service::ContextWithRegistry(Context());
  auto logger = log::NewNOPFactory()->NewLogger("dns");
  auto manager = std::make_shared<dns::TransportManager>(logger, include::DNSTransportRegistry(), nullptr, "");
  service::Register<adapter::DNSTransportManager>(ctx, manager);
  auto options = option::MakeOptions<O>();
  auto* o = options->template As<O>();
  o->server = "127.0.0.1";
  o->server_port = port;
  o->tls = option::OutboundTLSOptions{};
  o->tls->server_name = "foo.test";
  o->tls->certificate = {ca};
  if (Error err = manager->Create(ctx, logger, "d", type, options)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  // The transport is looked up only after the manager has gone through all the start stages.
  for (auto stage : adapter::kAllStages) manager->Start(stage);
  auto server = manager->Transport("d");
  dns::Message query = dns::NewQuery("bench.test.", dns::kTypeA);
  std::atomic<long> answered{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Each worker sends its next query only when the last one has ended, so the number of workers is
  // the number in flight. The deadline is checked between queries, so one already under way is
  // allowed to finish.
  auto worker = [&]() -> network::Task<void> {
    while (std::chrono::steady_clock::now() < end) {
      auto [query_ctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
      auto answer = co_await server->Exchange(query_ctx, query);
      cancel();
      // Any answer counts as a success; its content is not looked at. A query that fails or runs
      // past its five seconds counts as failed and stays out of the rate.
      ++(answer ? answered : failed);
    }
  };
  // A first query opens the connection before the clock starts.
  auto warm = [&]() -> network::Task<void> { co_await server->Exchange(Context(), query); };
  asio::co_spawn(io, warm(), asio::use_future).get();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> done;
  // The coroutines refer to `worker` and the locals it captures, so all the futures must be
  // collected before this function returns.
  for (int i = 0; i < in_flight; ++i) done.push_back(asio::co_spawn(io, worker(), asio::use_future));
  for (auto& f : done) f.get();
  // Time is taken after the last worker ends, so late queries are paid for: 50000 answers in 5.01
  // s give about 9980 per second.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%s: %ld queries failed\n", type, failed.load());
  // The manager closes while its io thread is still running, and the thread is joined before the
  // locals it uses go away.
  manager->Close();
  guard.reset();
  io.stop();
  thread.join();
  return double(answered.load()) / elapsed;
}

}  // namespace

int Main(int argc, char** argv) {
  // This length is handed to fourteen measurements that run one after another, so the default of 5
  // asks for about 70 seconds.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // The process id keeps two runs at the same time out of each other's files.
  const auto dir = fs::temp_directory_path() / ("dns-encrypted-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Certificates certs(dir);
  const uint16_t udp = FreePort(), dot = FreePort(), doh = FreePort();
  // Unbound listens on two ports: the one equal to tls-port speaks TLS, the other plain DNS. The
  // static zone with its local-data lets it answer bench.test without asking any other server.
  std::ofstream(dir / "unbound.conf")
      << "server:\n  interface: 127.0.0.1@" << udp << "\n  interface: 127.0.0.1@" << dot << "\n  port: " << udp
      << "\n  tls-port: " << dot << "\n  tls-service-key: \"" << certs.key << "\"\n  tls-service-pem: \"" << certs.cert
      << "\"\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir.string()
      << "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  module-config: \"iterator\"\n"
         "  incoming-num-tcp: 100\n  access-control: 127.0.0.0/8 allow\n  local-zone: \"bench.test.\" static\n"
         "  local-data: \"bench.test. 300 IN A 192.0.2.1\"\nremote-control:\n  control-enable: no\n";
  // The backend is unbound's plain port and no cache is set up, so an https query also includes
  // that hop. The health check asks for bench.test because unbound holds it locally. The plain
  // listener that setLocal adds gets a spare port and is not measured.
  std::ofstream(dir / "dnsdist.conf") << "newServer({address='127.0.0.1:" << udp
                                      << "', checkName='bench.test.'})\nsetSecurityPollSuffix('')\nsetLocal('127.0.0.1:"
                                      << FreePort() << "')\naddDOHLocal('127.0.0.1:" << doh << "', '" << certs.cert
                                      << "', '" << certs.key << "', '/dns-query')\n";
  pid_t unbound = Spawn({"unbound", "-d", "-c", (dir / "unbound.conf").string()});
  pid_t dnsdist = Spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", (dir / "dnsdist.conf").string()});
  if (!WaitListening(dot) || !WaitListening(doh)) {
    std::fprintf(stderr, "unbound or dnsdist did not start\n");
    return 1;
  }
  const dns::Message query = dns::NewQuery("bench.test.", dns::kTypeA);
  const std::string body = (dir / "query.bin").string();
  struct Row {
    const char* name;
    const char* type;
    uint16_t port;
  };
  std::printf("%-34s %9s %12s %14s %8s\n", "server", "in flight", "ours q/s", "reference q/s", "ratio");
  for (Row row : {Row{"tls (unbound)", "tls", dot}, Row{"https, HTTP/2 (dnsdist)", "https", doh}}) {
    for (int in_flight : {1, 50}) {
      const bool tls = row.port == dot;
      // Our client and the reference run in turn, so they do not compete for the peer or the CPU.
      const double ours =
          tls ? Ours<option::RemoteTLSDNSServerOptions>(row.type, row.port, certs.ca.certificate, in_flight, seconds)
              : Ours<option::RemoteHTTPSDNSServerOptions>(row.type, row.port, certs.ca.certificate, in_flight, seconds);
      const double peer = tls ? dnsbench::DotRate(row.port, query, in_flight, seconds)
                              : dnsbench::DohRate(row.port, query, body, in_flight, seconds);
      // A ratio above 1 means ours is faster: 30000 against 40000 prints 0.75. A reference rate of
      // 0 prints 0 instead of dividing by it.
      std::printf("%-34s %9d %12.0f %14.0f %8.2f\n", row.name, in_flight, ours, peer, peer > 0 ? ours / peer : 0);
      // Output to a pipe or file is buffered in full, so the flush makes each row appear as soon
      // as it is measured.
      std::fflush(stdout);
    }
  }
  // DNS over QUIC and over HTTP/3 against our own servers, beside our DNS
  // over HTTPS (HTTP/2) against dnsdist.
  {
    // The block limits the in-process servers to these rows; their thread has been joined before
    // the cleanup below.
    QuicDnsPeers quic_peers(certs);
    for (int in_flight : {1, 50}) {
      // The https rate is measured again for each count in flight, so that it is taken close in
      // time to the two rates divided by it.
      const double https =
          Ours<option::RemoteHTTPSDNSServerOptions>("https", doh, certs.ca.certificate, in_flight, seconds);
      // The "quic" type shares its options type with "tls", as "h3" does with "https".
      const double doq =
          Ours<option::RemoteTLSDNSServerOptions>("quic", quic_peers.doq_port(), certs.ca.certificate, in_flight, seconds);
      const double doh3 =
          Ours<option::RemoteHTTPSDNSServerOptions>("h3", quic_peers.h3_port(), certs.ca.certificate, in_flight, seconds);
      std::printf("%-34s %9d %12.0f %14s %8.2f\n", "quic (our DoQ server)", in_flight, doq, "-", doq / https);
      std::printf("%-34s %9d %12.0f %14s %8.2f\n", "h3 (our DoH3 server)", in_flight, doh3, "-", doh3 / https);
      std::fflush(stdout);
    }
    std::printf("(quic and h3 ratios: against our https server asking dnsdist)\n");
  }
  // dnsdist goes first because unbound is its backend, and the directory is removed only after
  // both have been told to stop.
  Stop(dnsdist);
  Stop(unbound);
  fs::remove_all(dir);
  return 0;
}

}  // namespace dns_encrypted_bench
