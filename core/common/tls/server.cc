/*
 * Runs the server side of a TLS 1.3 connection without doing any I/O itself. Received bytes enter
 * through ReadBuffer and Commit, or Feed; ProcessRecords frames and opens them, and OnRecord
 * passes them to the alert, handshake or application data path. state_ decides which handshake
 * message is acceptable: a ClientHello, perhaps a second one after a retry, then the client's
 * Finished, then only KeyUpdate. Replies collect in out_ for the caller to send and Consume. The
 * transcript, the key changes and the order in which messages are queued depend on each other, so
 * steps cannot be moved freely.
 */
#include "core/common/tls/server.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "core/common/tls/key_share.h"
#include "core/common/tls/server_ech.h"
#include "core/common/tls/mlkem.h"
#include "core/common/tls/signature.h"
#include "core/common/tls/suite.h"

namespace quorlane::tlsengine {
namespace {

constexpr uint8_t kMsgClientHello = 1;
constexpr uint8_t kMsgServerHello = 2;
constexpr uint8_t kMsgEncryptedExtensions = 8;
constexpr uint8_t kMsgCertificate = 11;
constexpr uint8_t kMsgCertificateVerify = 15;
constexpr uint8_t kMsgFinished = 20;
constexpr uint8_t kMsgKeyUpdate = 24;

constexpr uint16_t kVersion13 = 0x0304;
constexpr uint16_t kVersion12 = 0x0303;

// 131072 bytes, given to both Append and Take so that what is buffered and what is accepted share
// one limit.
constexpr size_t kMaxClientHandshakeMessage = 1 << 17;

// The ServerHello random that marks a HelloRetryRequest.
constexpr uint8_t kHelloRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Order is preference: the first entry the client also offers wins. The same holds for the groups
// below, within each pass over them.
constexpr uint16_t kDefaultSuites[] = {kTlsAes128GcmSha256, kTlsAes256GcmSha384, kTlsChaCha20Poly1305Sha256};
constexpr uint16_t kDefaultGroups[] = {kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};

template <typename C, typename V>
bool ServerListHas(const C& c, const V& v) {
  return std::find(std::begin(c), std::end(c), v) != std::end(c);
}

// The server's share of `group` and the shared secret with the client's.
struct ServerShareAnswer {
  Bytes share;
  Bytes secret;
};

// Makes a fresh key pair for this answer and completes the agreement with the client's share. The
// returned secret is left for the caller to wipe.
Result<ServerShareAnswer> AnswerShare(uint16_t group, ByteSpan client_share) {
  ServerShareAnswer a;
  if (group == kGroupX25519MLKEM768) {
    // The client sends its ML-KEM encapsulation key followed by a 32-byte X25519 share, and the
    // two subspans below rely on this exact size.
    if (client_share.size() != mlkem768::kEncapsulationKeySize + 32) return Error::New("bad X25519MLKEM768 key share size");
    mlkem768::Ciphertext ct;
    mlkem768::SharedSecret kem_secret;
    if (!mlkem768::Encapsulate(client_share.first(mlkem768::kEncapsulationKeySize), ct, kem_secret)) {
      return Error::New("bad X25519MLKEM768 key share");
    }
    QL_ASSIGN_OR_RETURN(auto ec, KeyShare::Generate(kGroupX25519));
    QL_ASSIGN_OR_RETURN(Bytes ecdh, ec->Complete(client_share.subspan(mlkem768::kEncapsulationKeySize)));
    // ML-KEM comes first and X25519 second, in the secret as in the share. The client joins them
    // in the same order, or the key schedules diverge. The secret is 32 + 32 = 64 bytes, the share
    // 1088 + 32 = 1120.
    a.secret.assign(kem_secret.begin(), kem_secret.end());
    a.secret.insert(a.secret.end(), ecdh.begin(), ecdh.end());
    OPENSSL_cleanse(kem_secret.data(), kem_secret.size());
    OPENSSL_cleanse(ecdh.data(), ecdh.size());
    a.share.assign(ct.begin(), ct.end());
    a.share.insert(a.share.end(), ec->public_share().begin(), ec->public_share().end());
    return a;
  }
  QL_ASSIGN_OR_RETURN(auto mine, KeyShare::Generate(group));
  QL_ASSIGN_OR_RETURN(a.secret, mine->Complete(client_share));
  a.share.assign(mine->public_share().begin(), mine->public_share().end());
  return a;
}

// A handshake message of `type` with `body` written by `fill`.
template <typename Fill>
void AppendHandshakeMessage(Bytes& out, uint8_t type, Fill fill) {
  Writer w(out);
  w.U8(type);
  const size_t len = w.Begin(3);
  fill(w);
  w.End(len);
}

// A ServerHello of TLS 1.3; a HelloRetryRequest (its random) names the
// group it asks for and carries no share.
// ech_signal leaves room for the ECH acceptance signal of a retry request,
// which is filled in once the message is whole.
Bytes ServerHelloMessage(ByteSpan random, ByteSpan session_id, uint16_t suite, uint16_t group, ByteSpan share, bool ech_signal = false) {
  Bytes out;
  AppendHandshakeMessage(out, kMsgServerHello, [&](Writer& w) {
    // The legacy field stays at TLS 1.2; the version really chosen is in the supported_versions
    // extension, number 43, below.
    w.U16(kVersion12);
    w.Put(random);
    const size_t sid = w.Begin(1);
    w.Put(session_id);
    w.End(sid);
    w.U16(suite);
    w.U8(0);
    const size_t exts = w.Begin(2);
    w.U16(43);
    w.U16(2);
    w.U16(kVersion13);
    w.U16(51);
    const size_t ks = w.Begin(2);
    w.U16(group);
    // A retry request carries only the two-byte group here. A 32-byte share makes the extension
    // body 2 + 2 + 32 = 36 bytes.
    if (!share.empty()) {
      const size_t key = w.Begin(2);
      w.Put(share);
      w.End(key);
    }
    w.End(ks);
    // These zeros are the last eight bytes of the message, and stand in until SendHelloRetry calls
    // EchConfirm.
    if (ech_signal) {
      w.U16(kExtEncryptedClientHello);
      w.U16(8);
      w.Zeros(8);
    }
    w.End(exts);
  });
  return out;
}

}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
  for (Secret* s : {&client_hs_, &server_hs_, &client_ap_, &server_ap_}) Wipe(*s);
}

Error Server::Fail(Alert alert, const std::string& text) {
  // The first failure stands: later calls return the same error and queue no second alert.
  if (state_ == State::kFailed) return failed_;
  failed_ = Error::New("tls: " + text);
  // The alert is sealed if write_ has a key by now and goes in the clear otherwise, so the client
  // can read it at either stage.
  out_.AppendAlert(write_, kAlertLevelFatal, alert);
  state_ = State::kFailed;
  return failed_;
}

void Server::SendPlain(ContentType type, ByteSpan body) { out_.AppendPlain(type, body); }

Error Server::SendProtected(ContentType type, ByteSpan body) { return out_.AppendProtected(write_, type, body); }

void Server::SendCompatCcs() {
  // Sent at most once, though both SendHelloRetry and Answer ask for it, and only to a client that
  // sent a session ID.
  if (sent_ccs_ || !compat_) return;
  const uint8_t one = 1;
  SendPlain(ContentType::kChangeCipherSpec, ByteSpan(&one, 1));
  sent_ccs_ = true;
}

void Server::Consume(size_t n) { out_.Consume(n); }

void Server::HoldOutput() { out_.Hold(); }

void Server::ReleaseOutput() { out_.Release(); }

// Sized for the largest sealed record, so a whole record fits once the buffer has been slid.
MutableByteSpan Server::ReadBuffer(size_t min) { return in_.Room(min, kRecordHeaderSize + kMaxCiphertext13); }

Error Server::Commit(size_t n) {
  if (state_ == State::kFailed) return failed_;
  in_.Commit(n);
  return ProcessRecords();
}

Error Server::Feed(ByteSpan in) {
  MutableByteSpan buf = ReadBuffer(in.size());
  if (!in.empty()) std::memcpy(buf.data(), in.data(), in.size());
  return Commit(in.size());
}

// Works through whole records until input runs short, plaintext is waiting to be read, the peer
// closes or something fails. Commit calls it for new bytes, and Read calls it again for records
// left behind earlier plaintext.
Error Server::ProcessRecords() {
  while (state_ != State::kFailed && !peer_closed_) {
    // Application data is read where it was opened: the records after it
    // wait, also those that came with the handshake's last flight.
    if (in_.HasApplicationData()) return {};
    const ByteSpan buffered = in_.Buffered();
    // Before the handshake keys are in place records are plaintext, so the smaller limit applies.
    const Frame f = NextRecord(buffered, read_.active() ? kMaxCiphertext13 : kMaxPlaintext);
    if (f.status == Frame::kNeedMore) return {};
    if (f.status == Frame::kError) return Fail(f.alert, "bad record from the client: " + AlertName(f.alert));
    MutableByteSpan record = in_.TakeRecord(f.size);
    // Tested before decryption, because this record comes unencrypted even when read_ has a key.
    // Skipping it leaves the read sequence untouched, as the client does not count it either.
    if (f.type == ContentType::kChangeCipherSpec) {
      // The compatibility mode's CCS, during the handshake only.
      if (state_ == State::kConnected || state_ == State::kWaitClientHello || f.size != kRecordHeaderSize + 1 ||
          record[kRecordHeaderSize] != 1) {
        return Fail(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
      }
      continue;
    }
    if (read_.active()) {
      const Opened o = read_.Open(record);
      if (!o.ok) return Fail(o.alert, "cannot open record: " + AlertName(o.alert));
      if (Error e = OnRecord(o.type, o.plaintext)) return e;
    } else {
      if (f.type == ContentType::kApplicationData) return Fail(Alert::kUnexpectedMessage, "application data before the handshake");
      if (Error e = OnRecord(f.type, record.subspan(kRecordHeaderSize))) return e;
    }
  }
  return state_ == State::kFailed ? failed_ : Error();
}

Error Server::OnRecord(ContentType type, MutableByteSpan body) {
  switch (type) {
    case ContentType::kAlert:
      // A fatal alert puts its text straight into failed_ and bypasses Fail, so no alert is sent
      // in reply.
      switch (ReadAlert(body, failed_)) {
        case AlertMeaning::kMalformed: return Fail(Alert::kDecodeError, "bad alert");
        // Ends the loop in ProcessRecords; records after close_notify are not looked at.
        case AlertMeaning::kCloseNotify: peer_closed_ = true; return {};
        case AlertMeaning::kIgnored: return {};
        case AlertMeaning::kFatal: state_ = State::kFailed; return failed_;
      }
      return {};
    case ContentType::kHandshake:
      if (!handshake_.Append(body, kMaxClientHandshakeMessage)) {
        return Fail(Alert::kUnexpectedMessage, "handshake message too long");
      }
      return OnHandshakeMessages();
    case ContentType::kApplicationData:
      if (state_ != State::kConnected) return Fail(Alert::kUnexpectedMessage, "application data during the handshake");
      // A handshake message split over records may not have other data between its parts.
      if (!handshake_.AtBoundary()) return Fail(Alert::kUnexpectedMessage, "data inside a handshake message");
      // Only the position is noted, and ProcessRecords then pauses until Read has drained it. An
      // empty record leaves nothing pending, so the loop goes straight on.
      in_.SetApplicationData(body);
      return {};
    case ContentType::kChangeCipherSpec: return Fail(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
  }
  return {};
}

Error Server::OnHandshakeMessages() {
  while (state_ != State::kFailed) {
    Bytes message;
    const HandshakeInput::Next next = handshake_.Take(kMaxClientHandshakeMessage, message);
    if (next == HandshakeInput::Next::kNeedMore) break;
    if (next == HandshakeInput::Next::kTooLong) return Fail(Alert::kDecodeError, "handshake message too long");
    const uint8_t type = message[0];
    // Each of these is answered with new keys: nothing may follow it in
    // the same record.
    if ((type == kMsgClientHello || type == kMsgFinished || type == kMsgKeyUpdate) && !handshake_.AtBoundary()) {
      return Fail(Alert::kUnexpectedMessage, "handshake data after a key change");
    }
    // The handlers for Finished and KeyUpdate need just the body. OnClientHello gets the whole
    // message, because the transcript hash covers the header too.
    const ByteSpan body = ByteSpan(message).subspan(4);
    if (type == kMsgClientHello && (state_ == State::kWaitClientHello || state_ == State::kWaitSecondHello)) {
      if (Error e = OnClientHello(message)) return e;
    } else if (type == kMsgFinished && state_ == State::kWaitFinished) {
      if (Error e = OnFinished(body)) return e;
    } else if (type == kMsgKeyUpdate && state_ == State::kConnected) {
      if (Error e = OnKeyUpdate(body)) return e;
    } else {
      return Fail(Alert::kUnexpectedMessage, "unexpected handshake message " + std::to_string(type));
    }
  }
  return state_ == State::kFailed ? failed_ : Error();
}

Error Server::OnClientHello(ByteSpan message) {
  if (config_.ech) {
    // Comes before parsing: everything below, the transcript included, works from `message` as it
    // stands after this call.
    if (Error e = EchOpenHello(message, state_ == State::kWaitSecondHello)) return e;
  }
  ClientHelloView hello;
  if (Error e = ParseClientHelloMessage(message, hello)) return Fail(Alert::kDecodeError, e.Text());
  // kVersion12 - 2 is 0x0301, so a legacy version below TLS 1.0 is refused even if TLS 1.3 is
  // offered.
  if (!hello.OffersTls13() || hello.legacy_version < kVersion12 - 2) {
    return Fail(Alert::kProtocolVersion, "client does not offer TLS 1.3");
  }
  if (hello.offers_compression) return Fail(Alert::kIllegalParameter, "client offers compression");
  const bool second = state_ == State::kWaitSecondHello;
  if (!second) {
    // A non-empty session ID is taken as the client asking for compatibility mode, which
    // SendCompatCcs consults.
    compat_ = !hello.session_id.empty();
    info_.server_name = hello.server_name;
    if (config_.on_client_hello) {
      // Runs for the first hello only, before a suite or a group is chosen.
      if (Error e = config_.on_client_hello(hello, config_.credential)) {
        (void)Fail(Alert::kHandshakeFailure, "handshake refused");
        // Fail has queued the alert and set the state; its generic text is then replaced, so the
        // caller and later calls get the callback's own error.
        failed_ = e;
        return e;
      }
    }
    // The suite, in the server's order.
    const std::vector<uint16_t> suites =
        config_.cipher_suites.empty() ? std::vector<uint16_t>(std::begin(kDefaultSuites), std::end(kDefaultSuites))
                                      : config_.cipher_suites;
    for (uint16_t id : suites) {
      const Suite* s = FindSuite(id);
      // Configured ids that are unknown or not TLS 1.3 suites are passed over without an error.
      if (s && s->tls13 && ServerListHas(hello.cipher_suites, id)) {
        suite_ = s;
        break;
      }
    }
    if (!suite_) return Fail(Alert::kHandshakeFailure, "no cipher suite in common");
  } else if (!ServerListHas(hello.cipher_suites, suite_->id)) {
    return Fail(Alert::kIllegalParameter, "second ClientHello drops the chosen suite");
  }

  if (second) {
    // The group was fixed by SendHelloRetry; shares for other groups do not help.
    if (hello.ShareOf(info_.group).empty()) return Fail(Alert::kIllegalParameter, "second ClientHello lacks the requested key share");
    transcript_.Update(message);
    return Answer(hello, info_.group);
  }
  // The hash depends on the suite, so the transcript can start only now. On a second hello it
  // already holds the first one's hash and the retry request.
  transcript_.Start(suite_->hash);
  transcript_.Update(message);
  const std::vector<uint16_t> groups =
      config_.groups.empty() ? std::vector<uint16_t>(std::begin(kDefaultGroups), std::end(kDefaultGroups)) : config_.groups;
  // A group with a share at hand beats a preferred one without, which saves a round trip. If the
  // server lists X25519MLKEM768 before X25519 and the client supports both but sent a share only
  // for X25519, X25519 is used.
  for (uint16_t g : groups) {
    if (!hello.ShareOf(g).empty() && ServerListHas(hello.groups, g)) return Answer(hello, g);
  }
  // No usable share was sent, so the first common group is asked for in a retry.
  for (uint16_t g : groups) {
    if (ServerListHas(hello.groups, g)) return SendHelloRetry(hello, g);
  }
  return Fail(Alert::kHandshakeFailure, "no key exchange group in common");
}

Error Server::SendHelloRetry(const ClientHelloView& hello, uint16_t group) {
  info_.hello_retried = true;
  info_.group = group;
  // TLS 1.3 replaces the first ClientHello in the transcript by a message holding its hash. This
  // has to happen before the retry request is added.
  transcript_.ReplaceWithMessageHash();
  Bytes hrr = ServerHelloMessage(ByteSpan(kHelloRetryRandom, 32), hello.session_id, suite_->id, group, {}, EchAccepted());
  // The signal must be filled in before the message is hashed and queued, so that both ends hash
  // the same bytes.
  if (EchAccepted()) EchConfirm(hrr, true);
  transcript_.Update(hrr);
  SendPlain(ContentType::kHandshake, hrr);
  SendCompatCcs();
  state_ = State::kWaitSecondHello;
  return {};
}

// Queues the whole server flight, from ServerHello to Finished, in one call. Afterwards write_ is
// on the application keys while read_ stays on the handshake keys, waiting for the client's
// Finished.
Error Server::Answer(const ClientHelloView& hello, uint16_t group) {
  const ServerCredential& cred = config_.credential;
  const uint16_t scheme = SchemeForKey(cred.key.get());
  // The credential, signature scheme and protocol are settled before ServerHello is queued, so a
  // refusal here needs no handshake keys and leaves no half-sent flight.
  if (cred.chain.empty() || scheme == 0) return Fail(Alert::kInternalError, "no usable server certificate");
  if (!cred.sign_unoffered && !ServerListHas(hello.signature_schemes, scheme)) return Fail(Alert::kHandshakeFailure, "client accepts no signature the key can make");
  std::string alpn;
  // Protocols are negotiated only if both sides list some. In that case having none in common is
  // fatal; otherwise the handshake goes on with an empty name.
  if (!config_.alpn.empty() && !hello.alpn.empty()) {
    for (const std::string& p : config_.alpn) {
      if (ServerListHas(hello.alpn, p)) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty()) return Fail(Alert::kNoApplicationProtocol, "no application protocol in common");
  }
  Result<ServerShareAnswer> answered = AnswerShare(group, hello.ShareOf(group));
  if (!answered.ok()) return Fail(Alert::kIllegalParameter, answered.error().Text());

  uint8_t random[32];
  RAND_bytes(random, sizeof random);
  Bytes sh = ServerHelloMessage(ByteSpan(random, 32), hello.session_id, suite_->id, group, answered->share);
  if (EchAccepted()) EchConfirm(sh, false);
  transcript_.Update(sh);
  SendPlain(ContentType::kHandshake, sh);
  SendCompatCcs();

  const HashId hash = suite_->hash;
  schedule_ = std::make_unique<KeySchedule>(hash);
  schedule_->AddSharedSecret(answered->secret);
  OPENSSL_cleanse(answered->secret.data(), answered->secret.size());
  // The handshake secrets bind the transcript up to and including ServerHello, so the hash must be
  // taken before the flight is added.
  const Secret h = transcript_.Current();
  client_hs_ = schedule_->Derive("c hs traffic", h);
  server_hs_ = schedule_->Derive("s hs traffic", h);
  // From here on queued records are encrypted, so ServerHello and the change_cipher_spec had to be
  // queued first. The client's next handshake records are encrypted as well, hence read_ follows
  // at once.
  write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, server_hs_));
  read_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, client_hs_));

  // The encrypted flight goes out as one run of records.
  Bytes flight;
  // This message is sent even when its extension list is empty; the client expects it after
  // ServerHello.
  AppendHandshakeMessage(flight, kMsgEncryptedExtensions, [&](Writer& w) {
    const size_t exts = w.Begin(2);
    if (!alpn.empty()) {
      // Extension 16 is ALPN, here with a single name: "h2" gives a name length of 2, a list
      // length of 3 and an extension length of 5.
      w.U16(16);
      const size_t ext = w.Begin(2);
      const size_t list = w.Begin(2);
      const size_t proto = w.Begin(1);
      w.Put(ByteSpan(reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()));
      w.End(proto);
      w.End(list);
      w.End(ext);
    }
    if (EchRefused()) {
      // The outer hello could not be opened: the configurations to retry with.
      w.U16(kExtEncryptedClientHello);
      const size_t ext = w.Begin(2);
      w.Put(config_.ech->retry_configs);
      w.End(ext);
    }
    w.End(exts);
  });
  AppendHandshakeMessage(flight, kMsgCertificate, [&](Writer& w) {
    w.U8(0);  // no request context
    const size_t list = w.Begin(3);
    for (const Bytes& der : cred.chain) {
      const size_t c = w.Begin(3);
      w.Put(der);
      w.End(c);
      // An empty extension list for this certificate.
      w.U16(0);
    }
    w.End(list);
  });
  // The signature covers the transcript up to Certificate, so these two messages are hashed before
  // CertificateVerify exists.
  transcript_.Update(flight);
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  // What gets signed is 64 spaces, the context string, a zero byte and the transcript hash. The
  // string literal's own terminator supplies the zero, so sizeof is wanted here: 64 + 34 + 32 =
  // 130 bytes with SHA-256.
  std::array<uint8_t, 64 + sizeof kContext + kMaxHashSize> content;
  std::memset(content.data(), 0x20, 64);
  std::memcpy(content.data() + 64, kContext, sizeof kContext);
  const Secret th = transcript_.Current();
  std::memcpy(content.data() + 64 + sizeof kContext, th.bytes.data(), th.size);
  Result<Bytes> sig = SignWith(cred.key.get(), scheme, ByteSpan(content.data(), 64 + sizeof kContext + th.size));
  if (!sig.ok()) return Fail(Alert::kInternalError, sig.error().Text());
  // Remembers where the next message starts, so that only its bytes are added to the transcript
  // and earlier ones are not hashed twice.
  const size_t verify_at = flight.size();
  AppendHandshakeMessage(flight, kMsgCertificateVerify, [&](Writer& w) {
    w.U16(scheme);
    const size_t s = w.Begin(2);
    w.Put(*sig);
    w.End(s);
  });
  transcript_.Update(ByteSpan(flight).subspan(verify_at));
  // The server's Finished covers everything up to CertificateVerify, so it is computed before
  // being appended itself.
  const Secret mine = FinishedVerifyData(hash, server_hs_, transcript_.Current());
  const size_t finished_at = flight.size();
  AppendHandshakeMessage(flight, kMsgFinished, [&](Writer& w) { w.Put(mine.span()); });
  transcript_.Update(ByteSpan(flight).subspan(finished_at));
  // Must be sealed before write_ changes keys below, as the client reads this flight with the
  // handshake key.
  if (Error e = SendProtected(ContentType::kHandshake, flight)) return Fail(Alert::kInternalError, e.Text());

  schedule_->AddMaster();
  // Application secrets bind the transcript up to the server's Finished; the client's Finished is
  // not part of it.
  const Secret server_done = transcript_.Current();
  client_ap_ = schedule_->Derive("c ap traffic", server_done);
  server_ap_ = schedule_->Derive("s ap traffic", server_done);
  // Only the sending side moves on. The client's Finished still comes under its handshake key, and
  // OnFinished switches read_.
  write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, server_ap_));
  info_.cipher_suite = suite_->id;
  info_.group = group;
  info_.signature_scheme = scheme;
  info_.alpn = alpn;
  state_ = State::kWaitFinished;
  return {};
}

Error Server::OnFinished(ByteSpan body) {
  const HashId hash = suite_->hash;
  // The transcript has not moved since the server's Finished, which is just what the client's
  // value covers.
  const Secret expected = FinishedVerifyData(hash, client_hs_, transcript_.Current());
  // The size is compared first because the constant-time comparison reads expected.size bytes from
  // both sides.
  if (body.size() != expected.size || CRYPTO_memcmp(body.data(), expected.bytes.data(), expected.size) != 0) {
    return Fail(Alert::kDecryptError, "client Finished does not verify");
  }
  // OnHandshakeMessages made sure that nothing follows Finished in its record, so the next
  // protected record is the first under this key.
  read_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, client_ap_));
  // The handshake secrets have no use left. The application secrets stay, because a KeyUpdate
  // derives the next ones from them.
  Wipe(client_hs_);
  Wipe(server_hs_);
  schedule_.reset();
  state_ = State::kConnected;
  return {};
}

Error Server::OnKeyUpdate(ByteSpan body) {
  if (body.size() != 1 || body[0] > 1) return Fail(Alert::kDecodeError, "bad KeyUpdate");
  // The client switched its sending key right after this message, so read_ must follow before
  // another record is opened.
  client_ap_ = NextTrafficSecret(suite_->hash, client_ap_);
  read_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, client_ap_));
  // A value of 1 asks us to renew our sending key too, and 0 only announces the client's own
  // change.
  if (body[0] == 1) {
    if (Error e = SendKeyUpdate()) return Fail(Alert::kInternalError, e.Text());
  }
  return {};
}

Error Server::SendKeyUpdate() {
  // Type, a 24-bit length of 1, and the value 0: no update is asked for in return, so two peers do
  // not keep answering each other.
  const uint8_t update[5] = {kMsgKeyUpdate, 0, 0, 1, 0};
  // Goes out under the old key, which the client still uses to read it; only then does write_
  // change.
  if (Error e = SendProtected(ContentType::kHandshake, ByteSpan(update, 5))) return e;
  server_ap_ = NextTrafficSecret(suite_->hash, server_ap_);
  write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, server_ap_));
  return {};
}

Error Server::Write(ByteSpan data) {
  if (state_ == State::kFailed) return failed_;
  if (state_ != State::kConnected) return Error::New("tls: not connected");
  // Well before the sequence runs out, move to the next key.
  if (write_.sequence() > (uint64_t{1} << 60)) {
    if (Error e = SendKeyUpdate()) return e;
  }
  // Empty data still sends one empty record.
  return SendProtected(ContentType::kApplicationData, data);
}

Result<size_t> Server::Read(MutableByteSpan out) {
  if (state_ == State::kFailed) return failed_;
  if (!in_.HasApplicationData()) {
    if (Error e = ProcessRecords()) return e;
  }
  // Returns 0 when nothing is pending, whether more bytes are needed or the peer has closed.
  // Records behind the plaintext read here are handled by a later Read or Commit.
  return in_.ReadApplicationData(out);
}

void Server::Close() {
  // A failed connection has already sent or received its fatal alert, so no close_notify is added.
  if (state_ == State::kFailed) return;
  out_.AppendAlert(write_, kAlertLevelWarning, Alert::kCloseNotify);
}

}  // namespace quorlane::tlsengine
