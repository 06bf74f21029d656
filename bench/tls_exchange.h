// A plain blocking TLS client for the connection-rate races against TLS
// servers: one client for every server in a race, so that only the servers
// differ. Each exchange connects, handshakes (verifying the server's
// certificate against the bench certificate, for its name), writes one
// message, reads one byte, sends close_notify and closes. It offers no
// session for resumption, so every handshake is a full one.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <span>
#include <string>

#include "bench/peers.h"

namespace bench {

class TlsExchangeClient {
 public:
  TlsExchangeClient(const std::string& root_pem_path, std::string server_name) : name_(std::move(server_name)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ok_ = SSL_CTX_load_verify_locations(ctx_, root_pem_path.c_str(), nullptr) == 1;
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  }
  ~TlsExchangeClient() { SSL_CTX_free(ctx_); }
  TlsExchangeClient(const TlsExchangeClient&) = delete;
  TlsExchangeClient& operator=(const TlsExchangeClient&) = delete;
  bool ok() const { return ok_; }

  // Reads give up after `timeout_s`, so that a stuck server fails the run
  // instead of hanging it.
  bool Exchange(uint16_t port, std::span<const char> message, int timeout_s = 5) const {
    int fd = Connect(port);
    if (fd < 0) return false;
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // As TLS clients do: the request must not wait behind the Finished
    // for the server's acknowledgement.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name_.c_str());
    SSL_set1_host(ssl, name_.c_str());
    char b = 0;
    size_t n = 0;
    const bool ok = SSL_connect(ssl) == 1 && SSL_write_ex(ssl, message.data(), message.size(), &n) == 1 &&
                    SSL_read_ex(ssl, &b, 1, &n) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
    return ok;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string name_;
  bool ok_ = false;
};

}  // namespace bench
