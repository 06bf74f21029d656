// TLS for QUIC on GnuTLS: the client and server sessions the QUIC library
// drives, with the peer checked by the TLS layer's one verifier (roots,
// name, pins) so a QUIC path accepts and refuses the same servers as a TCP
// one. Server certificates are read from files and read again once a file
// changes.
#pragma once

#include <gnutls/gnutls.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/transport/tls/verify.h"

namespace quorlane::quic {

// Resumption tickets by server name, for 0-RTT. Shared by the dials of one
// client; a ticket is used once.
class SessionCache {
 public:
  void Put(const std::string& key, std::vector<uint8_t> session, std::vector<uint8_t> transport_params);
  // Takes the entry for `key`; false when none.
  bool Take(const std::string& key, std::vector<uint8_t>& session, std::vector<uint8_t>& transport_params);

 private:
  struct Entry {
    std::vector<uint8_t> session;
    std::vector<uint8_t> params;
  };
  std::mutex mu_;
  std::vector<std::pair<std::string, Entry>> entries_;  // a few servers at most
};
using SessionCachePtr = std::shared_ptr<SessionCache>;

struct ClientTLS {
  // Sent as SNI when it is a name (never an IP address text).
  std::string server_name;
  std::vector<std::string> alpn;
  // Required: how the server's certificate is checked.
  std::shared_ptr<const tls::PeerPolicy> policy;
  // With a cache, sessions are resumed and early data sent when offered.
  SessionCachePtr sessions;
  // A dial that resumes returns as soon as its 0-RTT keys are ready, so
  // that its first streams go out as early data; otherwise (and always
  // without a resumable session) once the handshake is done.
  bool early_dial = false;
};

// A server's certificate and key, read again when either file changes.
class ServerCredentials {
 public:
  static Result<std::shared_ptr<ServerCredentials>> Load(std::string cert_path, std::string key_path);
  // The certificate and key of the TLS layer's server context `current`
  // returns, taken again whenever it returns another context (a reload).
  static Result<std::shared_ptr<ServerCredentials>> FromContext(std::function<SSL_CTX*()> current);
  ~ServerCredentials();
  // The current credentials (re-read when a file's time or size moved,
  // at most once a second); the old ones stay alive for sessions using them.
  std::shared_ptr<gnutls_certificate_credentials_st> Current();

 private:
  ServerCredentials(std::string cert, std::string key) : cert_path_(std::move(cert)), key_path_(std::move(key)) {}
  Error Read();
  Error ReadContext(SSL_CTX* ctx);
  std::function<SSL_CTX*()> context_;
  SSL_CTX* context_seen_ = nullptr;
  std::string Stamp() const;
  std::string cert_path_, key_path_;
  std::mutex mu_;
  std::shared_ptr<gnutls_certificate_credentials_st> current_;
  std::string stamp_;
  std::chrono::steady_clock::time_point checked_{};
};
using ServerCredentialsPtr = std::shared_ptr<ServerCredentials>;

struct ServerTLS {
  ServerCredentialsPtr credentials;
  std::vector<std::string> alpn;
  // Accept 0-RTT from resumed clients.
  bool early_data = false;
  // The key resumption tickets are sealed with; null: the process's own.
  const gnutls_datum_t* ticket_key = nullptr;
};

// Per-process ticket key for servers that resume sessions.
const gnutls_datum_t& ServerTicketKey();

// A new client session for QUIC (not yet bound to a connection). The
// verifier reads `policy` through the pointer the caller keeps alive.
Result<gnutls_session_t> NewClientSession(const ClientTLS& config, const tls::PeerPolicy* const* policy_slot,
                                          gnutls_certificate_credentials_t* creds_out);
Result<gnutls_session_t> NewServerSession(const ServerTLS& config, gnutls_certificate_credentials_t creds);

// The ALPN protocol the handshake chose; empty when none.
std::string NegotiatedProtocol(gnutls_session_t session);

}  // namespace quorlane::quic
