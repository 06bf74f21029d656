/*
 * Drives the client side of a TLS handshake as a state machine that does no network I/O: received
 * bytes enter through Feed, or through ReadBuffer and Commit, and bytes to send collect in out_.
 * Records are framed, opened with read_ once it has a key, and gathered into handshake messages,
 * which OnMessage passes to the handler that the current state allows. The handlers share one
 * transcript, and keys, signatures and Finished values are computed from it, so the moment a
 * message is added matters as much as its content. Start must come first, and a failure is final.
 */
#include "core/common/tls/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/tls/cert_compression.h"
#include "core/common/tls/client_ech.h"
#include "core/common/tls/signature.h"

namespace quorlane::tlsengine {
namespace {

// Handshake message types, the first byte of the four-byte header; the other three bytes hold the
// body's length.
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kCompressedCertificate = 25;

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kCertRequestSignatureAlgorithms = 13;
constexpr uint16_t kExtCookie = 44;
constexpr uint16_t kExtPreSharedKey = 41;
constexpr uint16_t kExtEarlyData = 42;

// The ServerHello random of a HelloRetryRequest.
constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
// The last eight bytes of a server random that had to fall back from TLS
// 1.3 (…01) or from TLS 1.2 (…00) although the client offered more.
constexpr uint8_t kDowngrade12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
constexpr uint8_t kDowngrade11[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00};

// Limits a handshake message as it arrives, to 131072 bytes. A decompressed certificate goes
// straight to OnCertificate and has its own, larger limit.
constexpr size_t kMaxHandshakeMessage = 1 << 17;

// Whether a ServerHello message answers TLS 1.2 (no supported_versions),
// whose flight goes on in the same record.
bool IsTls12Hello(ByteSpan message) {
  // Skips the four-byte header, then reads the fixed fields just to reach the extensions. This is
  // a quick look without error reports: a malformed message also ends in true, and OnServerHello
  // parses the same bytes again with full checks.
  Reader r(message.subspan(4));
  r.U16();
  r.Take(32);
  r.Vector(1);
  r.U16();
  r.U8();
  if (r.empty()) return true;
  Reader exts = r.Sub(2);
  while (exts.ok() && !exts.empty()) {
    const uint16_t t = exts.U16();
    exts.Vector(2);
    if (t == 43) return false;
  }
  return true;
}

template <typename C, typename V>
bool Contains(const C& c, const V& v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {}

Client::~Client() {
  // The traffic secrets outlive the handshake inside this object, so they are wiped before its
  // memory is released.
  for (Secret* s : {&client_hs_, &server_hs_, &client_ap_, &server_ap_}) Wipe(*s);
}

// Records the first error, queues a fatal alert for the server and ends the connection. Later
// calls return the first error and queue no second alert, so callers can pass a failure up through
// several levels without changing its text.
Error Client::Fail(Alert alert, const std::string& text) {
  if (state_ == State::kFailed) return failed_;
  failed_ = Error::New("tls: " + text);
  // In TLS 1.3 the write key is normally set in OnFinished, so a failure between ServerHello and
  // Finished finds write_ without one. Without this step the alert would go out in the clear while
  // the server expects protected records.
  if (!write_.active() && suite_ && client_hs_.size) {
    // The server reads with the handshake key from its ServerHello on.
    write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, client_hs_));
  }
  out_.AppendAlert(write_, kAlertLevelFatal, alert);
  state_ = State::kFailed;
  return failed_;
}

void Client::SendPlain(ContentType type, ByteSpan body) {
  // The first hello goes under the legacy version 3.1, as browsers send it.
  const bool first_hello = type == ContentType::kHandshake && !sent_ccs_ && state_ <= State::kWaitServerHello;
  out_.AppendPlain(type, body, first_hello ? 1 : 3);
}

Error Client::SendProtected(ContentType type, ByteSpan body) { return out_.AppendProtected(write_, type, body); }

void Client::SendCompatCcs() {
  // Called both on a retry and before the client's last flight; the flag keeps the compatibility
  // record to one for each connection.
  if (sent_ccs_) return;
  const uint8_t one = 1;
  SendPlain(ContentType::kChangeCipherSpec, ByteSpan(&one, 1));
  sent_ccs_ = true;
}

void Client::AddHandshake(ByteSpan message) { transcript_.Update(message); }

void Client::Consume(size_t n) { out_.Consume(n); }

void Client::HoldOutput() { out_.Hold(); }

void Client::ReleaseOutput() { out_.Release(); }

namespace {

// What both hellos of a connection take from its configuration.
HelloParams ClientHelloParams(const ClientConfig& config) {
  HelloParams params;
  params.server_name = config.server_name;
  params.alpn = config.alpn;
  params.min_version = config.min_version;
  params.max_version = config.max_version;
  params.cipher_suites = config.cipher_suites;
  return params;
}

}  // namespace

Error Client::Start() {
  // The configuration is checked without going through Fail, so a refusal here queues no alert and
  // leaves the state idle.
  if (state_ != State::kIdle) return Error::New("tls: handshake already started");
  if (!config_.profile) return Error::New("tls: no ClientHello profile");
  if (!config_.verify) return Error::New("tls: no certificate verifier");
  if (!config_.ech_config_list.empty()) return StartEch();
  HelloParams params = ClientHelloParams(config_);
  if (Error e = BuildClientHello(*config_.profile, params, hello_, hello_message_)) return Fail(Alert::kInternalError, e.Text());
  if (!hello_.offered_tls13 && !hello_.offered_tls12) return Fail(Alert::kInternalError, "the ClientHello profile offers no version the client completes");
  // The hook may rewrite the finished message, so it runs before the bytes are sent and hashed,
  // and the session id is read back from the result because the ServerHello echo is compared with
  // it.
  if (config_.seal_hello) {
    if (Error e = config_.seal_hello(hello_, hello_message_)) return Fail(Alert::kInternalError, e.Text());
    // Byte 38 is the session id's length: 4 bytes of header, 2 of version and 32 of random come
    // before it. With a 32-byte id the message must have at least 71 bytes. A message too short to
    // hold the length byte counts as length 0 and then fails the test for 39 bytes.
    const size_t sid_len = hello_message_.size() > 38 ? hello_message_[38] : 0;
    if (hello_message_.size() < 39 + sid_len) return Fail(Alert::kInternalError, "the edited ClientHello is cut short");
    hello_.session_id.assign(hello_message_.begin() + 39, hello_message_.begin() + 39 + sid_len);
  }
  state_ = State::kWaitServerHello;
  SendPlain(ContentType::kHandshake, hello_message_);
  // No cipher suite is known yet, hence no hash either; the transcript takes the hello now and is
  // started with the suite's hash when the server has answered.
  AddHandshake(hello_message_);
  return {};
}

MutableByteSpan Client::ReadBuffer(size_t min) { return in_.Room(min, kRecordHeaderSize + kMaxCiphertext12); }

// Bytes written into the span from ReadBuffer count only once they are committed here, and each
// commit processes as many complete records as it can. After a failure the new bytes are ignored
// and the stored error comes back.
Error Client::Commit(size_t n) {
  if (state_ == State::kFailed) return failed_;
  in_.Commit(n);
  return ProcessRecords();
}

Error Client::Feed(ByteSpan in) {
  MutableByteSpan buf = ReadBuffer(in.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!in.empty()) std::memcpy(buf.data(), in.data(), in.size());
  return Commit(in.size());
}

// Takes whole records off the input until it needs more bytes, the server closes, something fails,
// or application data is waiting to be read. An incomplete record is no error: it stays buffered
// until the next Commit. A close_notify also ends the loop without an error.
Error Client::ProcessRecords() {
  while (state_ != State::kFailed && !peer_closed_) {
    // Application data is read where it was opened: the records after it
    // wait, also those that came with the handshake's last flight.
    if (in_.HasApplicationData()) return {};
    const ByteSpan buffered = in_.Buffered();
    // The largest body depends on the protection in force: plain records before a read key exists,
    // then the ciphertext limit of the negotiated version. It is worked out anew for each record
    // because the one before may have changed the key.
    const size_t limit = !read_.active() ? kMaxPlaintext : info_.version == kTls12 ? kMaxCiphertext12 : kMaxCiphertext13;
    const Frame f = NextRecord(buffered, limit);
    if (f.status == Frame::kNeedMore) return {};
    if (f.status == Frame::kError) return Fail(f.alert, "bad record from the server: " + AlertName(f.alert));
    MutableByteSpan record = in_.TakeRecord(f.size);
    // In TLS 1.2 this record is a real step of the handshake that switches the server's side to
    // its new keys, so it is handled before the checks below, which refuse it or skip it. It must
    // hold the single byte 1 and may not split a handshake message, whose two halves would then
    // fall under different keys.
    if (state_ == State::kWait12ChangeCipherSpec && f.type == ContentType::kChangeCipherSpec) {
      if (f.size != kRecordHeaderSize + 1 || record[kRecordHeaderSize] != 1 || !handshake_.AtBoundary()) {
        return Fail(Alert::kUnexpectedMessage, "bad change_cipher_spec");
      }
      OnServerChangeCipherSpec12();
      continue;
    }
    if (read_.active() && info_.version == kTls12 && f.type == ContentType::kChangeCipherSpec) {
      return Fail(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
    }
    // TLS 1.3 sends this record unprotected even when keys are in use, so it has to be sorted out
    // before Open, which would fail on it.
    if (read_.active() && f.type == ContentType::kChangeCipherSpec) {
      // The compatibility mode's CCS, once, during the handshake only.
      if (state_ == State::kConnected || f.size != kRecordHeaderSize + 1 || record[kRecordHeaderSize] != 1) {
        return Fail(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
      }
      continue;
    }
    if (read_.active()) {
      // The type used from here on is the one Open reports, not the one in the record header: TLS
      // 1.3 hides the real type inside the protected content.
      const Opened o = read_.Open(record);
      if (!o.ok) return Fail(o.alert, "cannot open record: " + AlertName(o.alert));
      if (Error e = OnRecord(o.type, o.plaintext)) return e;
    } else {
      if (f.type == ContentType::kChangeCipherSpec) {
        // Before any key, a CCS can only follow a HelloRetryRequest.
        if (!info_.hello_retried || f.size != kRecordHeaderSize + 1 || record[kRecordHeaderSize] != 1) {
          return Fail(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
        }
        continue;
      }
      if (f.type == ContentType::kApplicationData) return Fail(Alert::kUnexpectedMessage, "application data before the handshake");
      if (Error e = OnRecord(f.type, record.subspan(kRecordHeaderSize))) return e;
    }
  }
  return state_ == State::kFailed ? failed_ : Error();
}

Error Client::OnRecord(ContentType type, MutableByteSpan body) {
  switch (type) {
    case ContentType::kAlert:
      // failed_ is passed in so that ReadAlert can store the server's error there. A fatal alert
      // therefore sets the state directly instead of calling Fail, which would send an alert in
      // reply to an alert.
      switch (ReadAlert(body, failed_)) {
        case AlertMeaning::kMalformed: return Fail(Alert::kDecodeError, "bad alert");
        case AlertMeaning::kCloseNotify: peer_closed_ = true; return {};
        case AlertMeaning::kIgnored: return {};
        case AlertMeaning::kFatal: state_ = State::kFailed; return failed_;
      }
      return {};
    case ContentType::kHandshake:
      // Record and message borders are independent: one message may span several records and one
      // record may hold several messages. The bytes are therefore collected first and cut into
      // messages afterwards.
      if (!handshake_.Append(body, kMaxHandshakeMessage)) return Fail(Alert::kUnexpectedMessage, "handshake message too long");
      return OnHandshakeMessages();
    case ContentType::kApplicationData:
      if (state_ != State::kConnected) return Fail(Alert::kUnexpectedMessage, "application data during the handshake");
      // Data may not interrupt a handshake message that has begun, such as a KeyUpdate split over
      // two records.
      if (!handshake_.AtBoundary()) return Fail(Alert::kUnexpectedMessage, "data inside a handshake message");
      in_.SetApplicationData(body);
      return {};
    case ContentType::kChangeCipherSpec: return Fail(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
  }
  return {};
}

Error Client::OnHandshakeMessages() {
  while (state_ != State::kFailed) {
    Bytes message;
    const HandshakeInput::Next next = handshake_.Take(kMaxHandshakeMessage, message);
    if (next == HandshakeInput::Next::kNeedMore) break;
    if (next == HandshakeInput::Next::kTooLong) return Fail(Alert::kDecodeError, "handshake message too long");
    const uint8_t type = message[0];
    // Outside TLS 1.2, these three types make the next record use another key, so nothing may
    // follow them in the same record. info_.version is still unset when the first ServerHello
    // arrives, so a TLS 1.2 answer would be caught as well; the inner condition exempts it, and
    // parses the message only if bytes really follow.
    const bool changes_keys =
        info_.version != kTls12 && (type == kServerHello || type == kFinished || type == kKeyUpdate) &&
        !(type == kServerHello && state_ == State::kWaitServerHello && !handshake_.AtBoundary() &&
          IsTls12Hello(message));
    if (changes_keys && !handshake_.AtBoundary()) {
      // A message that changes keys must end its record.
      return Fail(Alert::kUnexpectedMessage, "handshake data after a key change");
    }
    if (Error e = OnMessage(type, message, ByteSpan(message).subspan(4))) return e;
  }
  return state_ == State::kFailed ? failed_ : Error();
}

// Checks the message type against the state and decides when the message joins the transcript.
// EncryptedExtensions and the certificate messages are added before their handlers run.
// ServerHello is left to its handler, which first has to learn the hash, and CertificateVerify and
// Finished are added after their checks, since each covers just the messages before it. A break
// from the switch means the message is not allowed now and ends in unexpected_message.
Error Client::OnMessage(uint8_t type, ByteSpan message, ByteSpan body) {
  switch (state_) {
    case State::kWaitServerHello:
      if (type != kServerHello) break;
      return OnServerHello(message, body);
    case State::kWaitEncryptedExtensions:
      if (type != kEncryptedExtensions) break;
      AddHandshake(message);
      return OnEncryptedExtensions(body);
    case State::kWaitCertificate:
      // Optional, and accepted once, before the server's certificate. The state stays the same
      // because the certificate must still come; the context and the chosen scheme are kept for
      // the client's answer in OnFinished.
      if (type == kCertificateRequest) {
        if (certificate_requested_) break;
        AddHandshake(message);
        Reader r(body);
        const ByteSpan ctx = r.Vector(1);
        Reader exts = r.Sub(2);
        if (!r.ok() || !r.empty()) return Fail(Alert::kDecodeError, "bad CertificateRequest");
        while (exts.ok() && !exts.empty()) {
          const uint16_t t = exts.U16();
          Reader b = exts.Sub(2);
          // Stays 0 if no offered scheme fits the client's key, and the answer is then an empty
          // certificate list.
          if (t == kCertRequestSignatureAlgorithms) client_scheme_ = ChooseClientScheme(b.Vector(2), true);
        }
        if (!exts.ok()) return Fail(Alert::kDecodeError, "bad CertificateRequest extensions");
        certificate_request_context_.assign(ctx.begin(), ctx.end());
        certificate_requested_ = true;
        return {};
      }
      if (type == kCertificate) {
        AddHandshake(message);
        return OnCertificate(body);
      }
      if (type == kCompressedCertificate) {
        AddHandshake(message);
        return OnCompressedCertificate(body);
      }
      break;
    case State::kWaitCertificateVerify:
      if (type != kCertificateVerify) break;
      if (Error e = OnCertificateVerify(body)) return e;
      AddHandshake(message);
      return {};
    case State::kWaitFinished:
      if (type != kFinished) break;
      return OnFinished(body);
    case State::kConnected:
      if (info_.version == kTls12) {
        if (type == 0 && body.empty()) return {};  // HelloRequest: no renegotiation, ignored
        break;
      }
      if (type == kNewSessionTicket) return {};  // no resumption
      if (type == kKeyUpdate) return OnKeyUpdate(body);
      break;
    case State::kWait12Certificate:
    case State::kWait12KeyExchange:
    case State::kWait12HelloDone:
    case State::kWait12ChangeCipherSpec:
    case State::kWait12Finished:
      return OnMessage12(type, message, body);
    default:
      break;
  }
  return Fail(Alert::kUnexpectedMessage, "unexpected handshake message " + std::to_string(type));
}

// Handles three messages that share one layout: a TLS 1.3 ServerHello, a HelloRetryRequest and a
// TLS 1.2 ServerHello. The common fields are checked first, then the version and the random decide
// which path goes on.
Error Client::OnServerHello(ByteSpan message, ByteSpan body) {
  Reader r(body);
  const uint16_t legacy_version = r.U16();
  const ByteSpan random = r.Take(32);
  const ByteSpan session_id = r.Vector(1);
  const uint16_t suite_id = r.U16();
  const uint8_t compression = r.U8();
  // A TLS 1.2 server may leave out the extension block altogether, which then reads as an empty
  // one.
  Reader exts = r.empty() ? Reader() : r.Sub(2);
  if (!r.ok() || !r.empty()) return Fail(Alert::kDecodeError, "bad ServerHello");
  if (compression != 0) return Fail(Alert::kIllegalParameter, "ServerHello chose a compression method");
  if (!Contains(hello_.offered_suites, suite_id)) return Fail(Alert::kIllegalParameter, "server chose a cipher suite that was not offered");

  // Find supported_versions first: it decides how the rest reads.
  uint16_t version = legacy_version;
  ByteSpan ech_confirmation;  // a HelloRetryRequest's encrypted_client_hello
  {
    // Works on a copy of the reader, so exts still stands at the first extension for the code that
    // follows. This pass also proves that the block is well formed and free of duplicates, which
    // the later loops over exts rely on.
    Reader scan = exts;
    std::vector<uint16_t> seen;
    while (scan.ok() && !scan.empty()) {
      const uint16_t t = scan.U16();
      Reader b = scan.Sub(2);
      if (Contains(seen, t)) return Fail(Alert::kIllegalParameter, "duplicate ServerHello extension");
      seen.push_back(t);
      if (t == kExtSupportedVersions) version = b.U16();
      if (t == kExtEncryptedClientHello) ech_confirmation = b.Rest();
    }
    if (!scan.ok()) return Fail(Alert::kDecodeError, "bad ServerHello extensions");
  }
  // A HelloRetryRequest has no message type of its own; this fixed random is what tells it from a
  // real ServerHello.
  const bool retry = std::equal(random.begin(), random.end(), kRetryRandom);
  if (ech_) {
    if (Error e = EchOnServerHello(message, random, version, suite_id, retry, ech_confirmation)) return e;
  }
  if (version != kTls13) {
    // Legacy version 0x0302 without supported_versions gives version 0x0302 and ends here with
    // protocol_version. Legacy 0x0303 with 0x0302 in the extension passes this test and gets
    // illegal_parameter below, since the extension may not select an old version.
    if (legacy_version != kTls12 && version == legacy_version && version < kTls12) {
      return Fail(Alert::kProtocolVersion, "server chose a version below TLS 1.2");
    }
    if (version != kTls12 || legacy_version != kTls12) return Fail(Alert::kIllegalParameter, "server chose an unknown version");
    // TLS 1.2: a server that could do more and still answered 1.2 marks
    // it, which a client that offered TLS 1.3 must refuse.
    if (hello_.offered_tls13 && (std::equal(random.end() - 8, random.end(), kDowngrade12) ||
                                 std::equal(random.end() - 8, random.end(), kDowngrade11))) {
      return Fail(Alert::kIllegalParameter, "downgrade detected: the server supports a newer version");
    }
    if (!hello_.offered_tls12) return Fail(Alert::kProtocolVersion, "server chose TLS 1.2, which was not offered");
    return OnServerHello12(message, suite_id, random, exts);
  }
  if (legacy_version != kTls12) return Fail(Alert::kIllegalParameter, "bad ServerHello legacy version");
  if (!hello_.offered_tls13) return Fail(Alert::kIllegalParameter, "server chose TLS 1.3, which was not offered");
  // A TLS 1.3 server must send back the session id of the hello. The form with four iterators
  // compares the lengths as well, so a shorter or longer id fails.
  if (!std::equal(session_id.begin(), session_id.end(), hello_.session_id.begin(), hello_.session_id.end())) {
    return Fail(Alert::kIllegalParameter, "ServerHello does not echo the session id");
  }
  const Suite* suite = FindSuite(suite_id);
  if (!suite || !suite->tls13) return Fail(Alert::kIllegalParameter, "server chose a TLS 1.2 suite for TLS 1.3");
  // suite_ is already set here only after a HelloRetryRequest. The transcript was started with
  // that suite's hash, so the final ServerHello has to keep it.
  if (suite_ && suite_ != suite) return Fail(Alert::kIllegalParameter, "server changed the suite after HelloRetryRequest");
  suite_ = suite;
  if (retry) return OnHelloRetry(message, suite_id, exts);

  uint16_t group = 0;
  ByteSpan server_share;
  while (!exts.empty()) {
    const uint16_t t = exts.U16();
    Reader b = exts.Sub(2);
    switch (t) {
      case kExtSupportedVersions: break;
      case kExtKeyShare:
        group = b.U16();
        server_share = b.Vector(2);
        if (!b.ok() || !b.empty()) return Fail(Alert::kDecodeError, "bad key_share");
        break;
      case kExtPreSharedKey: return Fail(Alert::kIllegalParameter, "server accepted a PSK that was not offered");
      default: return Fail(Alert::kUnsupportedExtension, "unexpected ServerHello extension " + std::to_string(t));
    }
  }
  // 0 serves as the mark for no key_share seen, which also refuses a server that names group 0.
  if (group == 0) return Fail(Alert::kMissingExtension, "ServerHello has no key_share");
  const KeyShare* share = nullptr;
  for (const auto& s : hello_.shares) {
    if (s->group() == group) share = s.get();
  }
  if (!share) return Fail(Alert::kIllegalParameter, "server answered a key share group that was not offered");
  Result<Bytes> shared = share->Complete(server_share);
  if (!shared.ok()) return Fail(Alert::kIllegalParameter, shared.error().Text());
  info_.version = kTls13;
  info_.cipher_suite = suite_id;
  info_.group = group;

  // After a HelloRetryRequest the transcript is already running and holds the condensed first
  // hello; starting it again would disturb that.
  if (!transcript_.started()) transcript_.Start(suite_->hash);
  // The handshake secrets cover the hellos up to and including this one, so it has to be added
  // before Current is taken below.
  AddHandshake(message);
  schedule_ = std::make_unique<KeySchedule>(suite_->hash);
  schedule_->AddSharedSecret(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  const Secret h = transcript_.Current();
  client_hs_ = schedule_->Derive("c hs traffic", h);
  server_hs_ = schedule_->Derive("s hs traffic", h);
  // Only the read side switches now, because the server's next record is already encrypted. The
  // write key waits for OnFinished, where the client has something to send.
  read_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, server_hs_));
  hello_.shares.clear();  // the private keys are done with
  state_ = State::kWaitEncryptedExtensions;
  return {};
}

Error Client::OnHelloRetry(ByteSpan message, uint16_t suite_id, Reader& exts) {
  (void)suite_id;
  if (info_.hello_retried) return Fail(Alert::kUnexpectedMessage, "second HelloRetryRequest");
  // A retry may ask for another key share, hand out a cookie to be returned, or both. Unlike in a
  // ServerHello, key_share holds just a group number here, with no key after it.
  uint16_t group = 0;
  Bytes cookie;
  while (!exts.empty()) {
    const uint16_t t = exts.U16();
    Reader b = exts.Sub(2);
    switch (t) {
      case kExtSupportedVersions: break;
      case kExtKeyShare:
        group = b.U16();
        if (!b.ok() || !b.empty()) return Fail(Alert::kDecodeError, "bad HelloRetryRequest key_share");
        break;
      case kExtEncryptedClientHello:
        // The acceptance signal (read before), or a server's answer to GREASE.
        if (!ech_ && hello_.ech_grease.empty()) return Fail(Alert::kUnsupportedExtension, "unexpected HelloRetryRequest extension " + std::to_string(t));
        if (b.remaining() != 8) return Fail(Alert::kDecodeError, "bad encrypted_client_hello in HelloRetryRequest");
        break;
      case kExtCookie: {
        const ByteSpan c = b.Vector(2);
        if (!b.ok() || c.empty()) return Fail(Alert::kDecodeError, "bad cookie");
        cookie.assign(c.begin(), c.end());
        break;
      }
      default: return Fail(Alert::kUnsupportedExtension, "unexpected HelloRetryRequest extension " + std::to_string(t));
    }
  }
  // Without a new group or a cookie the second hello would be the same as the first, and the
  // exchange could not move on.
  if (group == 0 && cookie.empty()) return Fail(Alert::kIllegalParameter, "HelloRetryRequest changes nothing");
  if (group != 0) {
    if (!Contains(hello_.offered_groups, group)) return Fail(Alert::kIllegalParameter, "HelloRetryRequest asks for a group that was not offered");
    for (const auto& s : hello_.shares) {
      if (s->group() == group) return Fail(Alert::kIllegalParameter, "HelloRetryRequest asks for a share that was sent");
    }
  } else {
    // For a cookie alone, the new hello is built for the group of the first share sent before.
    group = hello_.shares.empty() ? 0 : hello_.shares.front()->group();
  }
  info_.hello_retried = true;
  // The order is fixed: the hash must be chosen before the first hello can be replaced by its
  // digest, and the retry message comes after that digest. The second hello is added at the end,
  // once it is built.
  transcript_.Start(suite_->hash);
  transcript_.ReplaceWithMessageHash();
  AddHandshake(message);
  HelloParams params = ClientHelloParams(config_);
  params.cookie = cookie;
  params.retry_group = group;
  if (ech_) {
    // The second inner hello, sealed again in a second outer one.
    params.ech_extension = {1};
    params.tls13_only = true;
    // The inner hello must keep its random across the retry, as both hellos belong to one
    // handshake.
    params.random = ech_->inner_random;
    if (Error e = BuildClientHello(*config_.profile, params, hello_, ech_->inner)) return Fail(Alert::kInternalError, e.Text());
    if (Error e = SealOuterHello(params, true)) return e;
    hello_message_ = ech_->outer;
    SendCompatCcs();
    SendPlain(ContentType::kHandshake, ech_->outer);
    // The outer hello is what goes over the wire, but the transcript must follow the hello the
    // server really answers: the inner one if it accepted ECH, else the outer one.
    AddHandshake(info_.ech_accepted ? ech_->inner : ech_->outer);
    return {};
  }
  if (Error e = BuildClientHello(*config_.profile, params, hello_, hello_message_)) return Fail(Alert::kInternalError, e.Text());
  SendCompatCcs();
  SendPlain(ContentType::kHandshake, hello_message_);
  AddHandshake(hello_message_);
  return {};
}

Error Client::OnEncryptedExtensions(ByteSpan body) {
  Reader r(body);
  Reader exts = r.Sub(2);
  if (!r.ok() || !r.empty()) return Fail(Alert::kDecodeError, "bad EncryptedExtensions");
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    const uint16_t t = exts.U16();
    Reader b = exts.Sub(2);
    if (!exts.ok()) break;
    if (Contains(seen, t)) return Fail(Alert::kIllegalParameter, "duplicate EncryptedExtensions extension");
    seen.push_back(t);
    if (t == kExtAlpn) {
      // The server must pick exactly one protocol, though the format is a list. For h2 the data
      // are 00 03 02 68 32: a list of three bytes, a name of two bytes, then the name. A second
      // name, an empty one or trailing bytes give decode_error.
      Reader list = b.Sub(2);
      const ByteSpan proto = list.Vector(1);
      if (!b.ok() || !list.ok() || !list.empty() || !b.empty() || proto.empty()) return Fail(Alert::kDecodeError, "bad ALPN");
      info_.alpn.assign(proto.begin(), proto.end());
      if (!Contains(hello_.offered_alpn, info_.alpn)) return Fail(Alert::kIllegalParameter, "server chose an ALPN protocol that was not offered");
    } else if (t == kExtEncryptedClientHello) {
      if (Error e = EchOnEncryptedExtension(b.Rest())) return e;
    } else if (t == kExtEarlyData || t == kExtKeyShare || t == kExtSupportedVersions || t == kExtPreSharedKey) {
      return Fail(Alert::kIllegalParameter, "extension not allowed in EncryptedExtensions");
    }
    // server_name, supported_groups, record_size_limit, application
    // settings and the rest carry nothing this client acts on.
    (void)kExtServerName;
    (void)kExtSupportedGroups;
  }
  if (!exts.ok()) return Fail(Alert::kDecodeError, "bad EncryptedExtensions");
  state_ = State::kWaitCertificate;
  return {};
}

// Also receives the body that OnCompressedCertificate has unpacked. The request context must be
// empty, because a server's certificate answers no request. The server's own certificate comes
// first in the list, and OnCertificateVerify takes its key from there.
Error Client::OnCertificate(ByteSpan body) {
  Reader r(body);
  const ByteSpan ctx = r.Vector(1);
  Reader list = r.Sub(3);
  if (!r.ok() || !r.empty() || !ctx.empty()) return Fail(Alert::kDecodeError, "bad Certificate");
  info_.peer_certificates.clear();
  while (list.ok() && !list.empty()) {
    const ByteSpan der = list.Vector(3);
    (void)list.Vector(2);  // per-certificate extensions (OCSP, SCT)
    if (!list.ok() || der.empty()) return Fail(Alert::kDecodeError, "bad Certificate entry");
    info_.peer_certificates.emplace_back(der.begin(), der.end());
  }
  if (!list.ok()) return Fail(Alert::kDecodeError, "bad Certificate list");
  if (info_.peer_certificates.empty()) return Fail(Alert::kDecodeError, "server sent no certificate");
  // Checks the chain before any proof that the server holds the key; that proof is the next
  // message, so the state moves there and not to Finished.
  if (Error e = VerifyChain()) return Fail(Alert::kBadCertificate, e.Text());
  state_ = State::kWaitCertificateVerify;
  return {};
}

// The transcript keeps the message in its compressed form, as OnMessage added it, and the unpacked
// body is used for parsing alone. Hashing the unpacked form would give a value different from the
// server's.
Error Client::OnCompressedCertificate(ByteSpan body) {
  Reader r(body);
  const uint16_t algorithm = r.U16();
  const uint32_t length = r.U24();
  const ByteSpan data = r.Vector(3);
  if (!r.ok() || !r.empty() || data.empty()) return Fail(Alert::kDecodeError, "bad CompressedCertificate");
  if (!Contains(hello_.offered_compression, algorithm)) {
    return Fail(Alert::kIllegalParameter, "certificate compressed with an algorithm that was not offered");
  }
  Bytes plain;
  if (Error e = DecompressCertificate(algorithm, data, length, plain)) return Fail(Alert::kBadCertificate, e.Text());
  info_.certificate_compression = algorithm;
  return OnCertificate(plain);
}

Error Client::OnCertificateVerify(ByteSpan body) {
  Reader r(body);
  const uint16_t scheme = r.U16();
  const ByteSpan signature = r.Vector(2);
  if (!r.ok() || !r.empty()) return Fail(Alert::kDecodeError, "bad CertificateVerify");
  if (!Contains(hello_.offered_signatures, scheme) && !Contains(config_.extra_signatures, scheme)) return Fail(Alert::kIllegalParameter, "server signed with a scheme that was not offered");
  // 64 spaces, the context string with its NUL, the transcript hash.
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  // Sized for the longest hash; just the used part is verified. The context takes 34 bytes with
  // its NUL, so with a 32-byte hash the signed content is 64 + 34 + 32 = 130 bytes.
  std::array<uint8_t, 64 + sizeof kContext + kMaxHashSize> content;
  std::memset(content.data(), 0x20, 64);
  std::memcpy(content.data() + 64, kContext, sizeof kContext);
  const Secret h = transcript_.Current();
  std::memcpy(content.data() + 64 + sizeof kContext, h.bytes.data(), h.size);
  const ByteSpan signed_content(content.data(), 64 + sizeof kContext + h.size);
  if (Error e = VerifySignature(scheme, info_.peer_certificates.front(), signed_content, signature, true)) {
    return Fail(Alert::kDecryptError, "CertificateVerify: " + e.Text());
  }
  state_ = State::kWaitFinished;
  return {};
}

Error Client::OnFinished(ByteSpan body) {
  const HashId hash = suite_->hash;
  // Computed from the transcript before the server's Finished joins it, as the server did.
  // CRYPTO_memcmp takes the same time wherever the values differ, and the size test before it
  // keeps it within the body.
  const Secret expected = FinishedVerifyData(hash, server_hs_, transcript_.Current());
  if (body.size() != expected.size || CRYPTO_memcmp(body.data(), expected.bytes.data(), expected.size) != 0) {
    return Fail(Alert::kDecryptError, "server Finished does not verify");
  }
  // A server that refused ECH was authenticated for the public name only.
  if (ech_ && !info_.ech_accepted) return Fail(Alert::kEchRequired, "server rejected ECH");
  // The handler gets only the body, so the header is put back for the transcript. A 32-byte value
  // gives 14 00 00 20 in hex; the length fits in the last byte because it equals a hash size.
  Bytes message = {kFinished, 0, 0, static_cast<uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  AddHandshake(message);

  schedule_->AddMaster();
  // The application secrets cover the transcript up to the server's Finished. They are taken
  // before the client's own messages are added below, which would change the hash.
  const Secret server_done = transcript_.Current();
  client_ap_ = schedule_->Derive("c ap traffic", server_done);
  server_ap_ = schedule_->Derive("s ap traffic", server_done);
  read_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, server_ap_));

  SendCompatCcs();
  // The client's last flight still goes under its handshake key, although reading has moved to the
  // application key.
  write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, client_hs_));
  if (certificate_requested_) {
    // Our certificate under the request's context; an empty list when we
    // have none the server accepts.
    Bytes cert;
    Writer w(cert);
    w.U8(kCertificate);
    const size_t msg = w.Begin(3);
    const size_t ctx = w.Begin(1);
    w.Put(certificate_request_context_);
    w.End(ctx);
    PutClientChain(w, true);
    w.End(msg);
    // Added before the signature is made, since the client's CertificateVerify has to cover its
    // own Certificate.
    AddHandshake(cert);
    if (Error e = SendProtected(ContentType::kHandshake, cert)) return Fail(Alert::kInternalError, e.Text());
    if (client_scheme_ != 0) {
      static constexpr char kContext[] = "TLS 1.3, client CertificateVerify";
      const Secret th = transcript_.Current();
      Bytes content(64, 0x20);
      content.insert(content.end(), kContext, kContext + sizeof kContext);  // with its terminating zero
      content.insert(content.end(), th.bytes.begin(), th.bytes.begin() + th.size);
      Result<Bytes> sig = SignWith(config_.client_key.get(), client_scheme_, content);
      if (!sig.ok()) return Fail(Alert::kInternalError, "client CertificateVerify: " + sig.error().Text());
      const Bytes verify = CertificateVerifyMessage(*sig);
      AddHandshake(verify);
      if (Error e = SendProtected(ContentType::kHandshake, verify)) return Fail(Alert::kInternalError, e.Text());
    }
  }
  // Covers the server's flight and, if they were sent, the client's Certificate and
  // CertificateVerify.
  const Secret mine = FinishedVerifyData(hash, client_hs_, transcript_.Current());
  Bytes fin = {kFinished, 0, 0, mine.size};
  fin.insert(fin.end(), mine.bytes.begin(), mine.bytes.begin() + mine.size);
  AddHandshake(fin);
  if (Error e = SendProtected(ContentType::kHandshake, fin)) return Fail(Alert::kInternalError, e.Text());
  // Set after the Finished is queued; any earlier, the Finished would be protected with a key the
  // server does not expect for it.
  write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(hash, suite_->aead, client_ap_));
  Wipe(client_hs_);
  Wipe(server_hs_);
  schedule_.reset();
  state_ = State::kConnected;
  return {};
}

// Picks the scheme for the client's signature from the server's list, or returns 0 when there is
// no key, no chain or no match. The order of the candidates decides, not the server's: for an RSA
// key in TLS 1.2 with a suite that does not use SHA-384, a list of 0x0401 and 0x0804 gives 0x0804.
uint16_t Client::ChooseClientScheme(ByteSpan schemes, bool tls13) const {
  EVP_PKEY* key = config_.client_key.get();
  if (!key || config_.client_chain.empty()) return 0;
  std::vector<uint16_t> candidates;
  if (tls13) {
    candidates.push_back(SchemeForKey(key));
  } else {
    // TLS 1.2 signs the transcript's digest, taken with the suite's hash.
    const bool sha384 = suite_ && suite_->hash == HashId::kSha384;
    if (EVP_PKEY_is_a(key, "RSA")) {
      candidates = sha384 ? std::vector<uint16_t>{0x0805, 0x0501} : std::vector<uint16_t>{0x0804, 0x0401};
    } else if (EVP_PKEY_is_a(key, "EC")) {
      candidates.push_back(sha384 ? 0x0503 : 0x0403);
    }
  }
  Reader r(schemes);
  std::vector<uint16_t> offered;
  while (r.ok() && !r.empty()) offered.push_back(r.U16());
  for (uint16_t c : candidates)
    if (c != 0 && std::find(offered.begin(), offered.end(), c) != offered.end()) return c;
  return 0;
}

Bytes Client::CertificateVerifyMessage(ByteSpan signature) const {
  Bytes verify;
  Writer v(verify);
  v.U8(kCertificateVerify);
  const size_t message = v.Begin(3);
  v.U16(client_scheme_);
  const size_t sig = v.Begin(2);
  v.Put(signature);
  v.End(sig);
  v.End(message);
  return verify;
}

// Writes the list even when there is no scheme, and then it is just the length 00 00 00, which
// tells the server that no certificate is sent.
void Client::PutClientChain(Writer& w, bool tls13) const {
  const size_t list = w.Begin(3);
  if (client_scheme_ != 0) {
    for (const Bytes& der : config_.client_chain) {
      const size_t entry = w.Begin(3);
      w.Put(der);
      w.End(entry);
      // In TLS 1.3 each entry ends with its own extension block; this is the length of an empty
      // one.
      if (tls13) w.U16(0);
    }
  }
  w.End(list);
}

Error Client::OnKeyUpdate(ByteSpan body) {
  if (body.size() != 1 || body[0] > 1) return Fail(Alert::kDecodeError, "bad KeyUpdate");
  // The server changed its key right after this message, so the read side moves on at once. A
  // secret is derived from the one before it, so a skipped or repeated step would leave both sides
  // with different keys.
  server_ap_ = NextTrafficSecret(suite_->hash, server_ap_);
  read_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, server_ap_));
  if (body[0] == 1) {
    // The last byte is 0, so the answer asks for no update in return and the two sides do not keep
    // answering each other. It is sent under the old key, and the write key changes after it.
    const uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 0};
    if (Error e = SendProtected(ContentType::kHandshake, ByteSpan(update, 5))) return Fail(Alert::kInternalError, e.Text());
    client_ap_ = NextTrafficSecret(suite_->hash, client_ap_);
    write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, client_ap_));
  }
  return {};
}

Error Client::UpdateKeys() {
  if (state_ != State::kConnected) return Error::New("tls: not connected");
  if (info_.version != kTls13) return Error::New("tls: KeyUpdate needs TLS 1.3");
  // The final 1 asks the server to update as well. Only the write key changes here; the read key
  // follows when the server's own KeyUpdate reaches OnKeyUpdate.
  const uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 1};
  if (Error e = SendProtected(ContentType::kHandshake, ByteSpan(update, 5))) return e;
  client_ap_ = NextTrafficSecret(suite_->hash, client_ap_);
  write_.SetKey(RecordCipher::Version::kTls13, suite_->aead, DeriveTrafficKey(suite_->hash, suite_->aead, client_ap_));
  return {};
}

Error Client::Write(ByteSpan data) {
  if (state_ == State::kFailed) return failed_;
  if (state_ != State::kConnected) return Error::New("tls: not connected");
  // The sequence number is part of each record's nonce and may not repeat under one key. TLS 1.2
  // has no KeyUpdate and this client does not renegotiate, so there the connection can write no
  // more.
  if (write_.sequence() > (uint64_t{1} << 60)) {
    if (info_.version != kTls13) return Error::New("tls: record sequence exhausted");
    // Well before the sequence runs out, move to the next key.
    if (Error e = UpdateKeys()) return e;
  }
  return SendProtected(ContentType::kApplicationData, data);
}

Result<size_t> Client::Read(MutableByteSpan out) {
  if (state_ == State::kFailed) return failed_;
  // ProcessRecords stops at each record of application data, so later records may still be
  // buffered. They are processed once the opened data has been read, without waiting for new
  // input.
  if (!in_.HasApplicationData()) {
    if (Error e = ProcessRecords()) return e;
  }
  return in_.ReadApplicationData(out);
}

void Client::Close() {
  if (state_ == State::kFailed) return;
  // Announces the end of the client's data and leaves the state as it is, so data from the server
  // can still be read. After a failure nothing is queued, as the connection has already ended with
  // an alert from one of the sides.
  out_.AppendAlert(write_, kAlertLevelWarning, Alert::kCloseNotify);
}

}  // namespace quorlane::tlsengine
