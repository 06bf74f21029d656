/*
 * Drives a client TLS handshake on the core's engine: construction ties the hello profile to the
 * engine's configuration, Begin starts the engine, Finished marks a refused ECH offer, and State
 * copies out what the engine negotiated.
 */
#include "core/transport/tls/utls_conn.h"

namespace quorlane::tls {

namespace {

// Room offered to the upstream read: a whole TLS 1.2 record at least.
constexpr size_t kUTLSReadRoom = tlsengine::kMaxCiphertext12 + 5;

tlsengine::ClientConfig WithProfile(tlsengine::ClientConfig config, const tlsengine::HelloProfile* profile) {
  config.profile = profile;
  return config;
}

}  // namespace

// The profile is copied, not moved, into the base: argument order is unspecified, so a move could
// empty it before profile.get() runs.
UTLSConn::UTLSConn(network::ConnPtr upstream, std::shared_ptr<const tlsengine::HelloProfile> profile,
                   tlsengine::ClientConfig config)
    : EngineConn(std::move(upstream), kUTLSReadRoom, profile, WithProfile(std::move(config), profile.get())) {}

network::Task<Error> UTLSConn::Begin() { co_return engine_.Start(); }

Error UTLSConn::Finished(Error err) {
  const auto& info = engine_.info();
  // The refusal is recognised by its text, which stays unchanged; ErrECHRejected is attached to
  // it.
  if (err && info.ech_offered && !info.ech_accepted && err.Text() == tlsengine::kEchRejected) {
    return Error::Annotated(err.Text(), ErrECHRejected());
  }
  return err;
}

ConnectionState UTLSConn::State() const {
  ConnectionState s;
  const auto& info = engine_.info();
  s.version = info.version;
  s.handshake_complete = HandshakeComplete();
  s.cipher_suite = info.cipher_suite;
  s.negotiated_protocol = info.alpn;
  s.server_name = engine_.server_name();
  s.peer_certificates.assign(info.peer_certificates.begin(), info.peer_certificates.end());
  s.ech_accepted = info.ech_accepted;
  return s;
}

}  // namespace quorlane::tls
