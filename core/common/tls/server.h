// The engine's TLS 1.3 server, sans I/O, for the servers that must answer
// a ClientHello themselves (a borrowed handshake, Encrypted Client Hello):
// one certificate and key (Ed25519, ECDSA or RSA-PSS), the key exchanges
// X25519, P-256, P-384 and X25519MLKEM768 with HelloRetryRequest, the three
// AEAD suites, the middlebox compatibility mode and KeyUpdate. No
// resumption, no early data, no client certificates.
//
// A hook sees the parsed ClientHello before anything is answered; it may
// refuse the handshake or set the certificate for it. The I/O works as the
// client's does: received bytes go into `ReadBuffer()` and `Commit`, what
// `Output()` holds goes to the peer and is then `Consume`d.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/result.h"
#include "core/common/tls/alert.h"
#include "core/common/tls/crypto.h"
#include "core/common/tls/ech_server.h"
#include "core/common/tls/key_schedule.h"
#include "core/common/tls/record.h"
#include "core/common/tls/record_buffers.h"

namespace quorlane::tlsengine {

// The fields of a ClientHello a server acts on. The spans point into the
// message it was read from.
struct ClientHelloView {
  ByteSpan message;  // the handshake message, header included
  uint16_t legacy_version = 0;
  ByteSpan random;
  ByteSpan session_id;
  // Where the session ID lies in `message`.
  size_t session_id_offset = 0;
  std::vector<uint16_t> cipher_suites;
  std::string server_name;
  std::vector<uint16_t> versions;  // supported_versions
  std::vector<uint16_t> groups;    // supported_groups
  struct Share {
    uint16_t group;
    ByteSpan key;
  };
  std::vector<Share> key_shares;
  std::vector<uint16_t> signature_schemes;
  std::vector<std::string> alpn;
  bool offers_compression = false;  // a method other than none

  bool OffersTls13() const;
  // The share of `group`, or an empty span.
  ByteSpan ShareOf(uint16_t group) const;
};

// Reads a ClientHello handshake message (header included) strictly: every
// vector within its parent, no extension twice, nothing after the end.
Error ParseClientHelloMessage(ByteSpan message, ClientHelloView& out);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::shared_ptr<EVP_PKEY>;
// Takes ownership of `key`.
inline PrivateKey AdoptKey(EVP_PKEY* key) { return PrivateKey(key, EvpPkeyFree{}); }

// The certificate chain (DER, leaf first) and the leaf's private key.
struct ServerCredential {
  std::vector<Bytes> chain;
  PrivateKey key;
  // Sign with the key's scheme even when the client did not list it: for a
  // client that expects this very key (a browser's hello offers no
  // Ed25519, yet its owner checks an Ed25519 proof).
  bool sign_unoffered = false;
};

// Runs once per connection on the first ClientHello, before any answer.
// It may replace `credential`; an error refuses the handshake with a
// handshake_failure alert and becomes the server's error.
using ClientHelloHook = std::function<Error(const ClientHelloView& hello, ServerCredential& credential)>;

struct ServerConfig {
  ServerCredential credential;
  // Offered protocols in the server's order of preference; the first one
  // the client offers too is chosen. Empty: no ALPN.
  std::vector<std::string> alpn;
  // TLS 1.3 suites in order of preference; empty: AES-128-GCM, AES-256-GCM,
  // ChaCha20-Poly1305.
  std::vector<uint16_t> cipher_suites;
  // Key-exchange groups in order of preference; empty: X25519MLKEM768,
  // X25519, P-256, P-384.
  std::vector<uint16_t> groups;
  ClientHelloHook on_client_hello;
  // Encrypted Client Hello keys: a hello sealed to one of them is opened
  // and its inner hello answered; a client whose outer hello cannot be
  // opened is answered as it is and offered these configurations. Null: no
  // ECH.
  std::shared_ptr<const EchServerKeySet> ech;
};

// What the handshake settled.
struct ServerInfo {
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  uint16_t signature_scheme = 0;
  std::string alpn;
  std::string server_name;  // the inner hello's when ECH was accepted
  bool hello_retried = false;
  bool ech_accepted = false;
  std::string outer_server_name;  // the name the outer hello showed
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Room for at least `min` received bytes; `Commit(n)` takes the first n.
  MutableByteSpan ReadBuffer(size_t min = 4096);
  // Takes `n` bytes written into ReadBuffer and runs the handshake as far as
  // they allow. An error is final: a fatal alert is queued for the peer.
  Error Commit(size_t n);
  Error Feed(ByteSpan in);

  ByteSpan Output() const { return out_.Pending(); }
  void Consume(size_t n);
  // While a write of Output() is in flight its bytes must stay where they
  // are: what the engine queues meanwhile (a KeyUpdate's answer, an alert)
  // waits aside and joins the output when the hold is released, so input
  // may be processed while a write is under way.
  void HoldOutput();
  void ReleaseOutput();

  bool handshake_done() const { return state_ == State::kConnected; }
  const Error& error() const { return failed_; }
  bool peer_closed() const { return peer_closed_; }
  const ServerInfo& info() const { return info_; }

  // Seals application data into the output. Only once connected.
  Error Write(ByteSpan data);
  // Copies received application data into `out`; 0 when none is buffered.
  Result<size_t> Read(MutableByteSpan out);
  // Opened application data no Read has taken yet.
  size_t PendingData() const { return in_.ApplicationDataLeft(); }
  // Moves out the bytes received past the last record opened, for a caller
  // that goes on without the engine; valid until the engine reads again.
  ByteSpan TakeUnread() { return in_.TakeBuffered(); }
  // Queues close_notify.
  void Close();

 private:
  enum class State : uint8_t { kWaitClientHello, kWaitSecondHello, kWaitFinished, kConnected, kFailed };

  Error Fail(Alert alert, const std::string& text);
  Error ProcessRecords();
  Error OnRecord(ContentType type, MutableByteSpan body);
  Error OnHandshakeMessages();
  Error OnClientHello(ByteSpan message);
  Error Answer(const ClientHelloView& hello, uint16_t group);
  Error SendHelloRetry(const ClientHelloView& hello, uint16_t group);
  Error OnFinished(ByteSpan body);
  Error OnKeyUpdate(ByteSpan body);
  // Sends a KeyUpdate (not asking for one back) and moves our key on.
  Error SendKeyUpdate();
  void SendPlain(ContentType type, ByteSpan body);
  Error SendProtected(ContentType type, ByteSpan body);
  void SendCompatCcs();
  // Encrypted Client Hello (server_ech.cc): replaces `message` by the inner
  // hello when the outer one opens.
  struct EchState;
  Error EchOpenHello(ByteSpan& message, bool second);
  bool EchAccepted() const;
  bool EchRefused() const;
  void EchConfirm(Bytes& server_hello, bool retry);

  ServerConfig config_;
  std::unique_ptr<EchState> ech_;
  State state_ = State::kWaitClientHello;
  Error failed_;
  bool peer_closed_ = false;
  bool sent_ccs_ = false;
  bool compat_ = false;  // the client sent a session ID: echo it, send a CCS
  ServerInfo info_;

  const Suite* suite_ = nullptr;
  Transcript transcript_;
  std::unique_ptr<KeySchedule> schedule_;
  Secret client_hs_, server_hs_, client_ap_, server_ap_;
  RecordCipher read_, write_;

  RecordInput in_;
  HandshakeInput handshake_;
  RecordOutput out_;
};

}  // namespace quorlane::tlsengine
