// The engine's TLS client, sans I/O: the caller moves bytes between the
// peer and the engine, the engine runs the handshake and protects the
// application data. It speaks TLS 1.3 with HelloRetryRequest, the
// middlebox compatibility mode, KeyUpdate and certificate compression,
// from a ClientHello built byte for byte from a `HelloProfile`.
//
// Reading: write received bytes into `ReadBuffer()` and call `Commit`, or
// hand them to `Feed`; records are opened in place there. Writing: what
// `Output()` holds goes to the peer, then `Consume` it. Application data
// is sealed straight into the output buffer, which keeps its capacity.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/tls/alert.h"
#include "core/common/tls/crypto.h"
#include "core/common/tls/hello_profile.h"
#include "core/common/tls/key_schedule.h"
#include "core/common/tls/record.h"
#include "core/common/tls/record_buffers.h"

namespace quorlane::tlsengine {

// Checks the server's certificates (DER, leaf first). The standard TLS
// client's verifier is installed here, so the chain, name, pins and clock
// are checked the same way on every path; "insecure" is the verifier's
// decision too. An error fails the handshake with bad_certificate.
using CertificateVerifier = std::function<Error(const std::vector<Bytes>& chain)>;

// Checks the server's certificates for another name than the configured
// one: the public name of an ECH configuration the server refused.
using NameVerifier = std::function<Error(const std::vector<Bytes>& chain, const std::string& name)>;

struct ClientConfig {
  const HelloProfile* profile = nullptr;
  std::string server_name;  // sent in server_name; empty sends none
  std::vector<std::string> alpn;  // replaces the profile's ALPN list when not empty
  CertificateVerifier verify;
  // An ECHConfigList: the hello is sent encrypted to its first usable
  // configuration, under the configuration's public name. Empty: no ECH.
  Bytes ech_config_list;
  NameVerifier verify_public_name;  // needed with ech_config_list
  // Edits the first ClientHello message once built, before it is sent
  // (REALITY seals its session ID over the bytes as sent); an error fails
  // Start. The session ID the server must echo is read back from it.
  std::function<Error(HelloState& hello, MutableByteSpan message)> seal_hello;
  // CertificateVerify schemes accepted although the hello did not offer
  // them (a REALITY server proves itself with an Ed25519 key).
  std::vector<uint16_t> extra_signatures;
  // Limits on the versions and suites the profile offers (HelloParams).
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  std::vector<uint16_t> cipher_suites{};
  // The certificate offered to a server that asks for one: the chain (DER,
  // leaf first) and its private key. Without them, or when the server
  // accepts no scheme the key signs with, the answer is an empty
  // certificate.
  std::vector<Bytes> client_chain{};
  std::shared_ptr<EVP_PKEY> client_key{};
};

// What the handshake settled.
struct ConnectionInfo {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  std::string alpn;
  std::vector<Bytes> peer_certificates;
  bool hello_retried = false;
  uint16_t certificate_compression = 0;  // 0: sent uncompressed
  bool ech_offered = false;
  bool ech_accepted = false;
  // The server refused ECH and offered these configurations instead (an
  // ECHConfigList); the handshake then fails with kEchRejected.
  Bytes ech_retry_configs;
};

// The text a handshake fails with when the server refused ECH: the server
// was authenticated for the public name only, so the connection is not used.
inline constexpr const char* kEchRejected = "tls: server rejected ECH";

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds the ClientHello and queues it.
  Error Start();

  // Room for at least `min` received bytes; `Commit(n)` takes the first n.
  MutableByteSpan ReadBuffer(size_t min = 4096);
  // Takes `n` bytes written into ReadBuffer and runs the handshake as far as
  // they allow. An error is final: a fatal alert is queued for the peer.
  Error Commit(size_t n);
  // Copies `in` into the read buffer and commits it.
  Error Feed(ByteSpan in);

  // Bytes for the peer.
  ByteSpan Output() const { return out_.Pending(); }
  void Consume(size_t n);
  // While a write of Output() is in flight its bytes must stay where they
  // are: what the engine queues meanwhile (a KeyUpdate's answer, an alert)
  // waits aside and joins the output when the hold is released, so input
  // may be processed while a write is under way.
  void HoldOutput();
  void ReleaseOutput();

  bool handshake_done() const { return state_ == State::kConnected; }
  // The failure that ended the connection, if any.
  const Error& error() const { return failed_; }
  // The peer closed its side with close_notify.
  bool peer_closed() const { return peer_closed_; }
  const ConnectionInfo& info() const { return info_; }
  // The name the hello asks for (the inner hello's with ECH); empty: none.
  const std::string& server_name() const { return config_.server_name; }

  // Seals `data` as application data into the output. Only once connected.
  Error Write(ByteSpan data);
  // Copies received application data into `out`; 0 when none is buffered
  // (feed more) or the peer has closed.
  Result<size_t> Read(MutableByteSpan out);
  // Opened application data no Read has taken yet.
  size_t PendingData() const { return in_.ApplicationDataLeft(); }
  // Moves out the bytes received past the last record opened, for a caller
  // that goes on without the engine; valid until the engine reads again.
  ByteSpan TakeUnread() { return in_.TakeBuffered(); }
  // Queues a KeyUpdate asking the peer to update too, and moves our own
  // sending key on.
  Error UpdateKeys();
  // Queues close_notify.
  void Close();

 private:
  enum class State : uint8_t {
    kIdle,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    // TLS 1.2 (ECDHE with an AEAD suite).
    kWait12Certificate,
    kWait12KeyExchange,
    kWait12HelloDone,
    kWait12ChangeCipherSpec,
    kWait12Finished,
    kConnected,
    kFailed,
  };

  Error Fail(Alert alert, const std::string& text);
  Error ProcessRecords();
  Error OnRecord(ContentType type, MutableByteSpan body);
  Error OnHandshakeMessages();
  Error OnMessage(uint8_t type, ByteSpan message, ByteSpan body);
  Error OnServerHello(ByteSpan message, ByteSpan body);
  Error OnHelloRetry(ByteSpan message, uint16_t suite, Reader& exts);
  Error OnEncryptedExtensions(ByteSpan body);
  Error OnCertificate(ByteSpan body);
  Error OnCompressedCertificate(ByteSpan body);
  Error OnCertificateVerify(ByteSpan body);
  Error OnFinished(ByteSpan body);
  Error OnKeyUpdate(ByteSpan body);
  // TLS 1.2 (client_tls12.cc).
  Error OnServerHello12(ByteSpan message, uint16_t suite_id, ByteSpan server_random, Reader exts);
  Error OnMessage12(uint8_t type, ByteSpan message, ByteSpan body);
  Error OnCertificate12(ByteSpan body);
  Error OnServerKeyExchange12(ByteSpan body);
  Error OnServerHelloDone12();
  Error OnServerFinished12(ByteSpan body);
  void OnServerChangeCipherSpec12();
  // The scheme for our certificate among those a CertificateRequest lists.
  uint16_t ChooseClientScheme(ByteSpan schemes, bool tls13) const;
  // Our Certificate message's certificate_list entries (TLS 1.3 adds an
  // empty extension block to each).
  void PutClientChain(Writer& w, bool tls13) const;
  // Our CertificateVerify message (the same in TLS 1.3 and 1.2).
  Bytes CertificateVerifyMessage(ByteSpan signature) const;
  void SendPlain(ContentType type, ByteSpan body);
  Error SendProtected(ContentType type, ByteSpan body);
  void SendCompatCcs();
  void AddHandshake(ByteSpan message);
  Error VerifyChain();
  // Encrypted Client Hello (client_ech.cc).
  struct EchState;
  Error StartEch();
  Error SealOuterHello(const HelloParams& inner, bool second);
  Error EchOnServerHello(ByteSpan message, ByteSpan random, uint16_t version, uint16_t suite_id, bool retry,
                         ByteSpan ech_confirmation);
  Error EchOnEncryptedExtension(ByteSpan body);

  ClientConfig config_;
  std::unique_ptr<EchState> ech_;
  State state_ = State::kIdle;
  Error failed_;
  bool peer_closed_ = false;
  bool sent_ccs_ = false;
  bool certificate_requested_ = false;
  uint16_t client_scheme_ = 0;  // what our CertificateVerify signs with; 0: none sent
  Bytes certificate_request_context_;
  ConnectionInfo info_;

  HelloState hello_;
  Bytes hello_message_;
  const Suite* suite_ = nullptr;
  Transcript transcript_;
  std::unique_ptr<KeySchedule> schedule_;
  Secret client_hs_, server_hs_, client_ap_, server_ap_;
  RecordCipher read_, write_;
  // TLS 1.2: the randoms, the server's ECDHE share, the master secret, the
  // server's read key until its ChangeCipherSpec, extended master secret.
  Bytes server_random_;
  uint16_t ecdhe_group_ = 0;
  Bytes server_ecdhe_;
  Secret master12_;
  TrafficKey server_key12_;
  bool extended_master_secret_ = false;

  RecordInput in_;
  HandshakeInput handshake_;
  RecordOutput out_;
};

}  // namespace quorlane::tlsengine
