// Fixtures for the TLS tests: a test PKI written to a temporary folder,
// peer programs (openssl, gnutls, nginx, curl) started with an argument
// list and stopped at the end, and a loopback TLS server of our own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/transport/tls/certificate_gen.h"
#include "core/transport/tls/ossl.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/shared_dir.h"

extern char** environ;

namespace quorlane::tlstest {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorlane-tls-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::string path_;
};

struct Issued {
  tls::PEMPair pem;
  std::string cert_path;
  std::string key_path;
};

// A CA, leaves for foo.test and 127.0.0.1 (valid, expired, from another
// CA) and a client certificate, written as PEM files.
//
// Its six RSA keys cost seconds of CPU, and every test case runs in a
// process of its own, so one set is shared by the test processes of a build
// through a folder beside the test binary and made anew when it is older
// than a few hours: well inside the certificates' validity windows.
class Pki {
 public:
  Pki() {
    SharedSet shared;
    if (shared.Load(*this)) return;
    ca = IssueCA("Quorlane Test CA", "ca");
    other_ca = IssueCA("Quorlane Other CA", "other-ca");
    leaf = Issue("leaf", ca, {"foo.test"}, system_clock::now() - hours(1), system_clock::now() + hours(24), false);
    expired =
        Issue("expired", ca, {"foo.test"}, system_clock::now() - hours(48), system_clock::now() - hours(24), false);
    foreign = Issue("foreign", other_ca, {"foo.test"}, system_clock::now() - hours(1), system_clock::now() + hours(24),
                    false);
    client =
        Issue("client", ca, {"client.test"}, system_clock::now() - hours(1), system_clock::now() + hours(24), true);
    shared.Store(*this);
  }

  Issued IssueCA(const std::string& cn, const std::string& name) {
    tls::IssueRequest r;
    r.common_name = cn;
    r.certificate_authority = true;
    r.not_before = system_clock::now() - hours(1);
    r.not_after = system_clock::now() + hours(48);
    return Save(name, *tls::IssueCertificate(r));
  }

  Issued Issue(const std::string& name, const Issued& issuer, std::vector<std::string> dns,
               system_clock::time_point not_before, system_clock::time_point not_after, bool client_auth) {
    auto ca_cert = tls::ParseCertificates(issuer.pem.certificate);
    auto ca_pair = tls::ParseKeyPair(issuer.pem.certificate, issuer.pem.key);
    tls::IssueRequest r;
    r.common_name = dns.front();
    r.dns_names = dns;
    r.ip_addresses = {"127.0.0.1"};
    r.not_before = not_before;
    r.not_after = not_after;
    r.server_auth = !client_auth;
    r.client_auth = client_auth;
    r.parent = ca_cert.front().get();
    r.parent_key = ca_pair->key.get();
    return Save(name, *tls::IssueCertificate(r));
  }

  Issued Save(const std::string& name, tls::PEMPair pem) {
    Issued out;
    out.cert_path = dir.Write(name + ".crt", pem.certificate);
    out.key_path = dir.Write(name + ".key", pem.key);
    out.pem = std::move(pem);
    return out;
  }

  TempDir dir;
  Issued ca, other_ca, leaf, expired, foreign, client;

 private:
  // The shared set's folder, held from the look-up to the store.
  class SharedSet {
   public:
    bool Load(Pki& pki) {
      if (!dir_.Fresh(kMaxAge)) return false;
      for (auto [name, issued] : Members(pki)) {
        tls::PEMPair pem{Read(name + ".key"), Read(name + ".crt")};
        if (!tls::ParseKeyPair(pem.certificate, pem.key)) return false;
        *issued = pki.Save(name, std::move(pem));
      }
      return true;
    }
    void Store(Pki& pki) {
      if (!dir_.Held()) return;
      dir_.Clear();
      for (auto [name, issued] : Members(pki)) {
        std::ofstream(dir_.path() / (name + ".key"), std::ios::binary) << issued->pem.key;
        std::ofstream(dir_.path() / (name + ".crt"), std::ios::binary) << issued->pem.certificate;
      }
      dir_.MarkComplete();
    }

   private:
    static constexpr auto kMaxAge = hours(6);
    static std::vector<std::pair<std::string, Issued*>> Members(Pki& pki) {
      return {{"ca", &pki.ca},           {"other-ca", &pki.other_ca}, {"leaf", &pki.leaf},
              {"expired", &pki.expired}, {"foreign", &pki.foreign},   {"client", &pki.client}};
    }
    std::string Read(const std::string& name) const {
      std::ifstream in(dir_.path() / name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testutil::SharedDir dir_{"test-pki"};
  };
};

// A started program with its input and merged output on pipes; killed and
// reaped at destruction.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv, bool merge_stderr = true) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Peer() { Stop(); }
  pid_t pid() const { return pid_; }

  // Writes to the program's input; false once it has stopped reading.
  bool Send(const std::string& data) {
    // A program that has ended must not end the test with SIGPIPE.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    for (size_t off = 0; in_ >= 0 && off < data.size();) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return in_ >= 0;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads output until `needle` shows up (true) or `limit` passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Waits for the program to end (killing it after `limit`); its exit code.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (Pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Stop();
        return -1;
      }
      Pump(20);
    }
    return -1;
  }
  void Stop() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  const std::string& output() {
    Pump(0);
    return output_;
  }

 private:
  // Reads what is there; false at end of output or when nothing came.
  bool Pump(int wait_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

inline bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Connects to 127.0.0.1:port inside the network namespace of `pid` (peers
// that cannot bind to loopback alone run in a namespace of their own).
inline int ConnectInNamespace(pid_t pid, uint16_t port) {
  int fd = -1;
  std::thread([&] {
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = nettest::PosixConnect(port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }).join();
  return fd;
}

}  // namespace quorlane::tlstest

#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>

#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"

namespace quorlane::tlstest {

// The SHA-256 of the first certificate's SubjectPublicKeyInfo, raw.
inline std::string SpkiSha256(const std::string& pem) {
  auto certs = tls::ParseCertificates(pem);
  unsigned char* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certs.front().get()), &spki);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(len), digest);
  OPENSSL_free(spki);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

inline network::Socksaddr Loopback(uint16_t port) {
  return network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Our server's and our client's ends of one handshaken loopback
// connection, with the sockets beneath them; all null when any step failed.
struct OurEnds {
  tls::TLSConnPtr server, client;
  std::shared_ptr<network::TcpConn> server_tcp, client_tcp;
};
inline OurEnds ConnectOurEnds(nettest::IoThread& io, const option::InboundTLSOptions& server_options,
                              const option::OutboundTLSOptions& client_options, const std::string& server_name) {
  auto server_config = tls::NewServerWithOptions({Context::Background(), nullptr, server_options, false});
  auto client_config = tls::NewSTDClient(Context::Background(), nullptr, server_name, client_options);
  if (!server_config.ok() || !client_config.ok()) return {};
  return io.Run([&]() -> network::Task<OurEnds> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::ip::tcp::acceptor acceptor(io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto accept = [&]() -> network::Task<std::shared_ptr<network::TcpConn>> {
      auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return ec ? nullptr : network::TcpConn::Make(std::move(socket));
    };
    auto [server_tcp, client_tcp] =
        co_await (accept() && network::DialTcp(Context::Background(), Loopback(acceptor.local_endpoint().port())));
    if (!server_tcp || !client_tcp) co_return OurEnds{};
    auto [server, client] = co_await (tls::ServerHandshake(Context::Background(), server_tcp, **server_config) &&
                                      tls::ClientHandshake(Context::Background(), *client_tcp, **client_config));
    if (!server || !client) co_return OurEnds{};
    co_return OurEnds{*server, *client, server_tcp, *client_tcp};
  });
}

// A TcpConn on the io thread over a connected descriptor.
inline network::ConnPtr AdoptFd(nettest::IoThread& io, int fd) {
  return io.Run([&]() -> network::Task<network::ConnPtr> {
    boost::asio::ip::tcp::socket socket(io.io());
    socket.assign(boost::asio::ip::tcp::v4(), fd);
    co_return network::TcpConn::Make(std::move(socket));
  });
}

// Writes `data` while reading until `want` bytes came back (or an error).
// The reads run beside the writes, so an echo through a path whose windows
// are small (HTTP/2, QUIC) cannot stall with both ends' buffers full.
inline network::Task<Result<std::string>> Exchange(network::Conn& conn, std::string data, size_t want) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string got;
  Error read_error;
  auto writer = [&]() -> network::Task<Error> {
    Error err = co_await conn.Write(std::as_bytes(std::span(data)));
    if (err) (void)conn.Close();  // ends the reader too
    co_return err;
  };
  auto reader = [&]() -> network::Task<void> {
    std::byte buf[4096];
    while (got.size() < want) {
      auto n = co_await conn.Read(buf);
      if (!n) {
        read_error = n.error();
        co_return;
      }
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
  };
  Error write_error = co_await (writer() && reader());
  if (write_error) co_return write_error;
  if (read_error) co_return read_error;
  co_return got;
}

}  // namespace quorlane::tlstest

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>

namespace quorlane::tlstest {

// Our TLS server on a loopback port: each accepted connection is
// handshaken with the configuration (within `limit`), its outcome
// recorded, and then echoed until it ends.
class OurServer {
 public:
  OurServer(nettest::IoThread& io, tls::TLSServerConfigPtr config,
            std::chrono::steady_clock::duration limit = tls::kHandshakeTimeout)
      : io_(io), config_(std::move(config)), acceptor_(io.io()) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io.io(), Accept(limit), boost::asio::detached);
  }
  ~OurServer() {
    io_.Run([this]() -> network::Task<void> {
      acceptor_.close();
      co_return;
    });
    io_.Drain();
  }
  uint16_t port() const { return port_; }

  // The outcome of the n-th handshake (0-based), waiting up to `limit`.
  std::optional<Error> Outcome(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return outcomes_.size() > n; })) return std::nullopt;
    return outcomes_[n];
  }
  std::optional<tls::ConnectionState> State(size_t n) {
    std::lock_guard lock(mu_);
    return n < states_.size() ? states_[n] : std::nullopt;
  }

 private:
  network::Task<void> Accept(std::chrono::steady_clock::duration limit) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_.io(), Serve(network::TcpConn::Make(std::move(socket)), limit), boost::asio::detached);
    }
  }
  network::Task<void> Serve(network::ConnPtr tcp, std::chrono::steady_clock::duration limit) {
    auto [ctx, cancel] = Context::Background().WithTimeout(limit);
    auto conn = co_await tls::ServerHandshake(ctx, tcp, *config_);
    cancel();
    {
      std::lock_guard lock(mu_);
      outcomes_.push_back(conn ? Error{} : conn.error());
      states_.push_back(conn ? std::optional((*conn)->State()) : std::nullopt);
    }
    cv_.notify_all();
    if (!conn) {
      (void)tcp->Close();
      co_return;
    }
    std::byte buf[16384];
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      if (co_await (*conn)->Write(std::span(buf, *n))) break;
    }
    (void)(*conn)->Close();
  }

  nettest::IoThread& io_;
  tls::TLSServerConfigPtr config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> outcomes_;
  std::vector<std::optional<tls::ConnectionState>> states_;
};

}  // namespace quorlane::tlstest
