// Debian's TLS servers on 127.0.0.1 for the engine's interop tests: a
// throw-away PKI made with the openssl tool, a server process started with
// its arguments and killed at the end, and a loop that moves bytes
// between a socket and the engine under a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/common/tls/client.h"
#include "core/common/tls/server.h"
#include "tests/support/free_port.h"

namespace quorlane::tlsengine::testing {

using Clock = std::chrono::steady_clock;

// A self-signed certificate for "localhost" and its key, in a fresh folder.
struct Pki {
  std::filesystem::path dir;
  std::string cert, key;
  explicit Pki(const std::string& key_kind) {
    char tmpl[] = "/tmp/tls-engine-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string newkey = key_kind == "rsa"       ? "rsa:2048"
                               : key_kind == "ed25519" ? "ed25519"
                                                       : "ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string cmd = "openssl req -x509 -newkey " + newkey + " -nodes -subj /CN=localhost -addext " +
                            "subjectAltName=DNS:localhost -days 2 -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Pki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok = false;
};

// The certificate and key of a Pki for the engine's server.
inline ServerCredential LoadCredential(const Pki& pki) {
  ServerCredential c;
  FILE* f = std::fopen(pki.cert.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  f = std::fopen(pki.key.c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    c.chain.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
  }
  c.key = AdoptKey(key);
  return c;
}

// The verifier the tests install: the chain must lead to `root_pem` and
// name "localhost". (The product installs the standard client's verifier.)
inline CertificateVerifier VerifyAgainst(const std::string& root_pem) {
  return [root_pem](const std::vector<Bytes>& chain) -> Error {
    FILE* f = std::fopen(root_pem.c_str(), "r");
    if (!f) return Error::New("no root");
    X509* root = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const uint8_t* p = chain[0].data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    const int ok = leaf ? X509_verify_cert(ctx) : 0;
    const int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(root);
    if (ok != 1) return Error::New(std::string("x509: ") + X509_verify_cert_error_string(err));
    return {};
  };
}

inline int FreePort() { return testutil::FreePort(); }

inline int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A server program, killed (and reaped) when the object goes.
class PeerServer {
 public:
  PeerServer(std::vector<std::string> argv, int port) : port_(port) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~PeerServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Connects once the server listens (within 10 s).
  int ConnectWhenReady() const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const int s = Connect(port_);
      if (s >= 0) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void Type(const std::string& line) const { (void)!::write(stdin_, line.data(), line.size()); }

 private:
  int port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Moves bytes between `fd` and `client` (the engine's client or server)
// until `done` holds, the peer closes, the engine fails or the deadline
// passes.
template <typename Engine, typename Done>
Error Pump(int fd, Engine& client, Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    for (ByteSpan out = client.Output(); !out.empty(); out = client.Output()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return Error::New("send failed");
      client.Consume(static_cast<size_t>(n));
    }
    if (client.error()) return client.error();
    if (done()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::New("timed out");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    MutableByteSpan buf = client.ReadBuffer(16384);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return Error::New("peer closed the connection");
    if (Error e = client.Commit(static_cast<size_t>(n))) {
      // Let the alert out before reporting.
      ByteSpan out = client.Output();
      (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      return e;
    }
  }
  return {};
}

}  // namespace quorlane::tlsengine::testing
