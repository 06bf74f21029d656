// tls_engine_bench: the engine's fingerprinted client (the Chrome 133
// hello, hybrid post-quantum share included) beside OpenSSL's client, both
// against one OpenSSL server on 127.0.0.1: handshakes per second (the
// certificate verified on both sides of the comparison) and bulk
// throughput over one connection.
//   tls_engine_bench [handshakes] [megabytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"

namespace {

using namespace quorlane::tlsengine;
using Clock = std::chrono::steady_clock;

// A self-signed P-256 certificate for "localhost".
struct Identity {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  Identity() {
    // The field counts from zero, so 2 means X.509 v3, the version that may carry the extension
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity runs from an hour ago to a day ahead, so the certificate is already valid when the
    // first handshake checks it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, which lets this one certificate also serve as the trust root in both
    // clients.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
};

// The port in the zeroed address stays 0, so the kernel picks a free one; getsockname then reads
// it back, and `port` receives it in host byte order.
int Listen(int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(s, 64);
  port = ntohs(a.sin_port);
  return s;
}

int Dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // Without this, a small handshake or close record could be held back until earlier data is
  // acknowledged, and the timings would measure that delay.
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// The server: each connection in turn, handshake, then read and drop
// until the peer ends; the bytes read are counted.
struct Server {
  SSL_CTX* ctx;
  int listener;
  int port = 0;
  // Written by the server thread and polled by main. It is never reset, so a caller measuring one
  // transfer must note the value beforehand.
  std::atomic<long long> received{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Server(const Identity& id) : ctx(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    // With no session tickets, the server sends nothing after a TLS 1.3 handshake and the clients
    // have no session to resume.
    SSL_CTX_set_num_tickets(ctx, 0);
    // Listening before the thread starts means `port` is set when the constructor returns, and a
    // client may dial at once: the backlog holds it until accept runs.
    listener = Listen(port);
    thread = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop) {
        const int fd = ::accept(listener, nullptr, nullptr);
        // The second test of `stop` catches the destructor's wake-up connection, which must not be
        // taken for a client.
        if (fd < 0 || stop) break;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          for (;;) {
            const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            // Zero or less covers both a close_notify and a broken connection; either way the
            // thread goes back to accept the next client.
            if (n <= 0) break;
            received += n;
          }
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it.
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  // The thread may be blocked in accept, so `stop` is set first and a throwaway connection then
  // wakes it. The join must precede closing the listener and freeing the context, since the thread
  // uses both.
  ~Server() {
    stop = true;
    ::close(Dial(port));
    thread.join();
    ::close(listener);
    SSL_CTX_free(ctx);
  }
};

// The callback holds `root` as a bare pointer, so the certificate must outlive every client given
// it. `chain` must hold at least the leaf, in DER form, at index 0.
CertificateVerifier VerifyWith(X509* root) {
  return [root](const std::vector<Bytes>& chain) -> quorlane::Error {
    const uint8_t* p = chain[0].data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // The name check becomes part of X509_verify_cert, so a single result covers both the chain
    // and the host.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    // A leaf that does not parse is null and counts as a failed verification.
    const int ok = leaf ? X509_verify_cert(ctx) : 0;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
    return ok == 1 ? quorlane::Error() : quorlane::Error::New("verify failed");
  };
}

// Handles short sends: if 20000 bytes are pending and the socket takes 12000, only those are
// consumed and the next pass offers the remaining 8000.
void SendAll(int fd, Client& c) {
  for (ByteSpan out = c.Output(); !out.empty(); out = c.Output()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    c.Consume(static_cast<size_t>(n));
  }
}

void EngineHandshake(int fd, Client& c) {
  if (c.Start()) std::abort();
  while (!c.handshake_done()) {
    // Pending output goes out before the blocking recv; otherwise client and server would each
    // wait for the other.
    SendAll(fd, c);
    MutableByteSpan buf = c.ReadBuffer(16384);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    if (quorlane::Error e = c.Commit(static_cast<size_t>(n))) {
      std::fprintf(stderr, "engine handshake: %s\n", e.Text().c_str());
      std::abort();
    }
  }
  // The loop ends as soon as the handshake is done, possibly with the client's last flight still
  // queued. Without this flush the server's SSL_accept would keep waiting.
  SendAll(fd, c);
}

SSL_CTX* OpensslClientContext(X509* root) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
  // Makes SSL_connect fail when the chain does not verify against `root`.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int handshakes = argc > 1 ? std::atoi(argv[1]) : 300;
  const long long megabytes = argc > 2 ? std::atoll(argv[2]) : 512;
  // Declared before the server and the clients, so it is destroyed after them; the verifiers point
  // at its certificate.
  Identity id;
  Server server(id);
  SSL_CTX* octx = OpensslClientContext(id.cert);

  // Handshakes, alternating so both meet the same server state.
  double engine_s = 0, openssl_s = 0;
  for (int i = 0; i < handshakes; ++i) {
    {
      // The clock covers the TCP connect, client set-up and handshake, and stops before the close,
      // on both sides of the comparison.
      const auto t = Clock::now();
      const int fd = Dial(server.port);
      Client c({&Chrome133(), "localhost", {}, VerifyWith(id.cert)});
      EngineHandshake(fd, c);
      engine_s += Seconds(t);
      c.Close();
      SendAll(fd, c);
      ::close(fd);
    }
    {
      const auto t = Clock::now();
      const int fd = Dial(server.port);
      SSL* ssl = SSL_new(octx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "localhost");
      SSL_set1_host(ssl, "localhost");
      if (SSL_connect(ssl) != 1) std::abort();
      openssl_s += Seconds(t);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }
  const double engine_hs = handshakes / engine_s, openssl_hs = handshakes / openssl_s;
  std::printf("handshakes/s  engine %.0f  openssl %.0f  ratio %.2f\n", engine_hs, openssl_hs, engine_hs / openssl_hs);

  // Bulk: one connection each, 16 KB writes, until the server has read all.
  const long long total = megabytes << 20;
  // 16384 bytes is the largest plaintext a TLS record may carry, and 64 such chunks make a
  // megabyte, so the send loops hit `total` exactly: 512 MB is 32768 writes.
  std::vector<uint8_t> chunk(16384, 0x5a);
  auto wait_for = [&](long long target) {
    while (server.received < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  double engine_bulk, openssl_bulk;
  {
    const int fd = Dial(server.port);
    Client c({&Chrome133(), "localhost", {}, VerifyWith(id.cert)});
    EngineHandshake(fd, c);
    // Earlier transfers remain in the count: by default this is 0 here and 536870912 for the
    // OpenSSL run below.
    const long long base = server.received;
    const auto t = Clock::now();
    for (long long sent = 0; sent < total; sent += static_cast<long long>(chunk.size())) {
      if (c.Write(chunk)) std::abort();
      // Flushing after each write keeps the queued output to about one record instead of the whole
      // transfer.
      SendAll(fd, c);
    }
    // A completed send only means the kernel holds the bytes, so the clock runs until the server
    // has decrypted them all.
    wait_for(base + total);
    engine_bulk = megabytes / Seconds(t);
    // The server takes one connection at a time, so this one must end before the OpenSSL client
    // can be served.
    c.Close();
    SendAll(fd, c);
    ::close(fd);
  }
  {
    const int fd = Dial(server.port);
    SSL* ssl = SSL_new(octx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) std::abort();
    const long long base = server.received;
    const auto t = Clock::now();
    for (long long sent = 0; sent < total; sent += static_cast<long long>(chunk.size())) {
      // On a blocking socket in the default mode, success means the whole chunk was written, so
      // `sent` can advance by its full size.
      if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) std::abort();
    }
    wait_for(base + total);
    openssl_bulk = megabytes / Seconds(t);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  std::printf("bulk MB/s     engine %.0f  openssl %.0f  ratio %.2f\n", engine_bulk, openssl_bulk,
              engine_bulk / openssl_bulk);
  SSL_CTX_free(octx);
  return 0;
}
