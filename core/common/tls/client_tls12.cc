// The TLS 1.2 half of the client: ECDHE key exchange with the AEAD suites
// (AES-GCM, ChaCha20-Poly1305), the extended master secret, and the
// ChangeCipherSpec and Finished exchange. The CBC and RSA key-transport
// suites a fingerprint may offer are refused with a clear error when a
// server picks one.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/tls/client.h"
#include "core/common/tls/signature.h"

namespace quorlane::tlsengine {
namespace {

// Handshake message types of TLS 1.2, taken from the first byte of each message. The suffix keeps
// them apart from TLS 1.3 messages that share numbers but have other layouts.
constexpr uint8_t kCertificate12 = 11;
constexpr uint8_t kServerKeyExchange12 = 12;
constexpr uint8_t kCertificateRequest12 = 13;
constexpr uint8_t kServerHelloDone12 = 14;
constexpr uint8_t kClientKeyExchange12 = 16;
constexpr uint8_t kFinished12 = 20;
constexpr uint8_t kCertificateStatus12 = 22;
constexpr uint8_t kNewSessionTicket12 = 4;

// P_hash of the TLS 1.2 PRF: HMAC(secret, A(i) + label + seed) blocks.
void Prf(HashId hash, ByteSpan secret, std::string_view label, ByteSpan seed1, ByteSpan seed2, MutableByteSpan out) {
  Bytes seed(label.begin(), label.end());
  seed.insert(seed.end(), seed1.begin(), seed1.end());
  seed.insert(seed.end(), seed2.begin(), seed2.end());
  Secret a = Hmac(hash, secret, seed);  // A(1)
  size_t done = 0;
  Bytes block;
  while (done < out.size()) {
    block.assign(a.bytes.begin(), a.bytes.begin() + a.size);
    block.insert(block.end(), seed.begin(), seed.end());
    const Secret p = Hmac(hash, secret, block);
    const size_t take = std::min<size_t>(p.size, out.size() - done);
    std::memcpy(out.data() + done, p.bytes.data(), take);
    done += take;
    // A(i+1) is the HMAC of A(i) alone, without label or seed. It chains the rounds, so each block
    // differs though the seed stays the same.
    a = Hmac(hash, secret, a.span());
  }
  Wipe(a);
  OPENSSL_cleanse(block.data(), block.size());
}

template <typename C, typename V>
bool Has(const C& c, const V& v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

}  // namespace

// Takes over once the server has settled on TLS 1.2. It checks the suite and extensions first and
// stores the negotiated version, suite and server random only after they pass, then moves to the
// certificate state. `message` is the whole ServerHello for the transcript, while `exts` is a
// reader over its extensions alone.
Error Client::OnServerHello12(ByteSpan message, uint16_t suite_id, ByteSpan server_random, Reader exts) {
  const Suite* suite = FindSuite(suite_id);
  if (!suite || suite->tls13) {
    return Fail(Alert::kHandshakeFailure, "server chose cipher suite " + std::to_string(suite_id) +
                                              ", which the engine does not complete (CBC and RSA key transport)");
  }
  // A HelloRetryRequest exists only in TLS 1.3, so a server that sent one has already committed to
  // that version.
  if (info_.hello_retried) return Fail(Alert::kIllegalParameter, "TLS 1.2 after a HelloRetryRequest");
  bool secure_renegotiation = false;
  while (exts.ok() && !exts.empty()) {
    const uint16_t t = exts.U16();
    Reader b = exts.Sub(2);
    switch (t) {
      case 0xff01:
        // On a first handshake there is no earlier Finished data to repeat, so the inner field
        // must be present with length zero.
        if (b.Vector(1).size() != 0 || !b.ok()) return Fail(Alert::kHandshakeFailure, "bad renegotiation_info");
        secure_renegotiation = true;
        break;
      case 23: extended_master_secret_ = true; break;
      case 16: {
        // The server answers with a list of exactly one non-empty name. Leftover bytes after the
        // first name are an error, and so is a name we did not offer.
        Reader list = b.Sub(2);
        const ByteSpan proto = list.Vector(1);
        if (!list.ok() || !list.empty() || proto.empty()) return Fail(Alert::kDecodeError, "bad ALPN");
        info_.alpn.assign(proto.begin(), proto.end());
        if (!Has(hello_.offered_alpn, info_.alpn)) return Fail(Alert::kIllegalParameter, "server chose an ALPN protocol that was not offered");
        break;
      }
      // These extensions are accepted without reading their bodies. Any type not named in the
      // switch ends the handshake, so a newly offered extension that servers may echo in TLS 1.2
      // needs a case here.
      case 0: case 5: case 11: case 18: case 35: case 17513: case 17613: break;
      default: return Fail(Alert::kUnsupportedExtension, "unexpected ServerHello extension " + std::to_string(t));
    }
  }
  if (!exts.ok()) return Fail(Alert::kDecodeError, "bad ServerHello extensions");
  if (!secure_renegotiation) return Fail(Alert::kHandshakeFailure, "server does not support secure renegotiation");
  suite_ = suite;
  info_.version = kTls12;
  info_.cipher_suite = suite_id;
  server_random_.assign(server_random.begin(), server_random.end());
  // The suite fixes the transcript hash. Start feeds in what was buffered before the hash was
  // known, so the messages are hashed in wire order.
  transcript_.Start(suite->hash);
  AddHandshake(message);
  hello_.shares.clear();  // the TLS 1.3 shares are not used
  state_ = State::kWait12Certificate;
  return {};
}

// The state machine for TLS 1.2 handshake messages. A message that does not fit the state breaks
// out of the switch to the unexpected-message failure at the end. Messages join the transcript
// before their handler runs, because OnServerHelloDone12 derives secrets from a hash that must
// already include ServerHelloDone. The server's Finished is the exception, since it is checked
// against the hash of what came before it.
Error Client::OnMessage12(uint8_t type, ByteSpan message, ByteSpan body) {
  switch (state_) {
    case State::kWait12Certificate:
      if (type != kCertificate12) break;
      AddHandshake(message);
      return OnCertificate12(body);
    case State::kWait12KeyExchange:
      // CertificateStatus is optional and leaves the state as it is, so ServerKeyExchange is still
      // required next. Its body is hashed but not interpreted.
      if (type == kCertificateStatus12) {
        AddHandshake(message);
        return {};
      }
      if (type != kServerKeyExchange12) break;
      AddHandshake(message);
      return OnServerKeyExchange12(body);
    case State::kWait12HelloDone:
      // The flag allows one CertificateRequest. A second one falls to the ServerHelloDone test
      // below, fails on its type and is reported as unexpected.
      if (type == kCertificateRequest12 && !certificate_requested_) {
        AddHandshake(message);
        Reader r(body);
        (void)r.Vector(1);  // certificate types
        const ByteSpan schemes = r.Vector(2);
        (void)r.Vector(2);  // certificate authorities
        if (!r.ok() || !r.empty()) return Fail(Alert::kDecodeError, "bad CertificateRequest");
        client_scheme_ = ChooseClientScheme(schemes, false);
        certificate_requested_ = true;
        return {};
      }
      if (type != kServerHelloDone12 || !body.empty()) break;
      AddHandshake(message);
      return OnServerHelloDone12();
    case State::kWait12ChangeCipherSpec:
      if (type != kNewSessionTicket12) break;
      AddHandshake(message);  // no resumption, but the Finished covers it
      return {};
    case State::kWait12Finished:
      if (type != kFinished12) break;
      return OnServerFinished12(body);
    default: break;
  }
  return Fail(Alert::kUnexpectedMessage, "unexpected TLS 1.2 handshake message " + std::to_string(type));
}

// Reads a list with a 3-byte total length, in which each certificate has its own 3-byte length.
// The order is kept, because OnServerKeyExchange12 takes the first entry as the certificate that
// signs the key exchange.
Error Client::OnCertificate12(ByteSpan body) {
  Reader r(body);
  Reader list = r.Sub(3);
  if (!r.ok() || !r.empty()) return Fail(Alert::kDecodeError, "bad Certificate");
  info_.peer_certificates.clear();
  while (list.ok() && !list.empty()) {
    const ByteSpan der = list.Vector(3);
    if (!list.ok() || der.empty()) return Fail(Alert::kDecodeError, "bad Certificate entry");
    info_.peer_certificates.emplace_back(der.begin(), der.end());
  }
  if (!list.ok()) return Fail(Alert::kDecodeError, "bad Certificate list");
  if (info_.peer_certificates.empty()) return Fail(Alert::kDecodeError, "server sent no certificate");
  // The chain is verified before the state advances, so a key exchange is not read under a
  // rejected chain.
  if (Error e = VerifyChain()) return Fail(Alert::kBadCertificate, e.Text());
  state_ = State::kWait12KeyExchange;
  return {};
}

// Checks the server's signed ECDHE parameters and keeps the group and public point for
// OnServerHelloDone12, which does the key agreement.
Error Client::OnServerKeyExchange12(ByteSpan body) {
  Reader r(body);
  if (r.U8() != 3) return Fail(Alert::kIllegalParameter, "ServerKeyExchange: not a named curve");
  const uint16_t group = r.U16();
  const ByteSpan point = r.Vector(1);
  // Marks the end of the signed part: curve type (1), group (2), point length (1) and the point. A
  // 32-byte point gives 36, a 65-byte point gives 69.
  const size_t params_len = r.position();
  const uint16_t scheme = r.U16();
  const ByteSpan signature = r.Vector(2);
  if (!r.ok() || !r.empty() || point.empty()) return Fail(Alert::kDecodeError, "bad ServerKeyExchange");
  // The hybrid group may be in the offer for TLS 1.3, but it is refused here even when offered.
  if (!Has(hello_.offered_groups, group) || group == kGroupX25519MLKEM768) {
    return Fail(Alert::kIllegalParameter, "ServerKeyExchange: a group that was not offered");
  }
  if (!Has(hello_.offered_signatures, scheme)) return Fail(Alert::kIllegalParameter, "server signed with a scheme that was not offered");
  // The signature covers both randoms and the curve parameters.
  Bytes content(hello_.random.begin(), hello_.random.end());
  content.insert(content.end(), server_random_.begin(), server_random_.end());
  // The raw bytes are signed as received, not rebuilt from the parsed values. The randoms ahead of
  // them tie the signature to this handshake, so parameters signed for another one do not verify.
  content.insert(content.end(), body.begin(), body.begin() + params_len);
  if (Error e = VerifySignature(scheme, info_.peer_certificates.front(), content, signature, false)) {
    return Fail(Alert::kDecryptError, "ServerKeyExchange: " + e.Text());
  }
  ecdhe_group_ = group;
  server_ecdhe_.assign(point.begin(), point.end());
  info_.group = group;
  state_ = State::kWait12HelloDone;
  return {};
}

// Answers the server's flight. It agrees on the ECDHE secret, derives the master secret and record
// keys, and sends our messages, ChangeCipherSpec and the encrypted Finished. Each message must
// enter the transcript at its place in the sequence, because the master secret, CertificateVerify
// and Finished each hash a different prefix of it.
Error Client::OnServerHelloDone12() {
  auto share = KeyShare::Generate(ecdhe_group_);
  if (!share.ok()) return Fail(Alert::kInternalError, share.error().Text());
  Result<Bytes> pms = (*share)->Complete(server_ecdhe_);
  // A failure here is blamed on the server's point, hence illegal_parameter, while failing to
  // generate our own share is an internal error.
  if (!pms.ok()) return Fail(Alert::kIllegalParameter, pms.error().Text());

  Bytes flight;  // the handshake messages of our flight before the CCS
  if (certificate_requested_) {
    // Our certificate, or an empty list when we have none it accepts.
    Bytes cert;
    Writer w(cert);
    w.U8(kCertificate12);
    const size_t msg = w.Begin(3);
    PutClientChain(w, false);
    w.End(msg);
    AddHandshake(cert);
    flight.insert(flight.end(), cert.begin(), cert.end());
  }
  const ByteSpan pub = (*share)->public_share();
  // Handshake header, then the public share behind a 1-byte length. A 65-byte share gives a body
  // length of 66 and a share length of 65. The single length byte holds for shares of up to 254
  // bytes.
  Bytes cke = {kClientKeyExchange12, 0, 0, static_cast<uint8_t>(pub.size() + 1), static_cast<uint8_t>(pub.size())};
  cke.insert(cke.end(), pub.begin(), pub.end());
  AddHandshake(cke);
  flight.insert(flight.end(), cke.begin(), cke.end());

  const HashId hash = suite_->hash;
  // The size must be set first: mutable_span covers `size` bytes, and Prf fills exactly the span
  // it is given.
  master12_.size = 48;
  if (extended_master_secret_) {
    // This hash must be taken after ClientKeyExchange and before CertificateVerify, the range both
    // ends use for the session hash.
    const Secret session_hash = transcript_.Current();
    Prf(hash, *pms, "extended master secret", session_hash.span(), {}, master12_.mutable_span());
  } else {
    Prf(hash, *pms, "master secret", hello_.random, server_random_, master12_.mutable_span());
  }
  OPENSSL_cleanse(pms->data(), pms->size());

  if (certificate_requested_ && client_scheme_ != 0) {
    // CertificateVerify signs every handshake message up to ClientKeyExchange
    // (which the extended master secret covers too).
    const Secret digest = transcript_.Current();
    Result<Bytes> sig = SignDigest(config_.client_key.get(), client_scheme_, digest.span());
    if (!sig.ok()) return Fail(Alert::kInternalError, "client CertificateVerify: " + sig.error().Text());
    const Bytes verify = CertificateVerifyMessage(*sig);
    AddHandshake(verify);
    flight.insert(flight.end(), verify.begin(), verify.end());
  }

  // key_block: client key, server key, client IV, server IV (no MAC keys
  // with an AEAD). GCM's IV is a 4-byte salt, ChaCha20's all 12 bytes.
  const size_t key_len = KeySize(suite_->aead);
  const size_t iv_len = suite_->aead == Aead::kChaCha20Poly1305 ? 12 : 4;
  // Room for the largest layout, two 32-byte keys and two 12-byte IVs, 88 bytes in all. With
  // 16-byte keys and 4-byte salts only 40 are used: keys at 0 and 16, salts at 32 and 36.
  uint8_t block[2 * 32 + 2 * 12];
  // Key expansion puts the server random first, the reverse of the master secret's order. Swapping
  // them would give keys the server does not share.
  Prf(hash, master12_.span(), "key expansion", server_random_, hello_.random,
      MutableByteSpan(block, 2 * key_len + 2 * iv_len));
  TrafficKey client_key, server_key;
  client_key.key_size = server_key.key_size = static_cast<uint8_t>(key_len);
  std::memcpy(client_key.key.data(), block, key_len);
  std::memcpy(server_key.key.data(), block + key_len, key_len);
  std::memcpy(client_key.iv.data(), block + 2 * key_len, iv_len);
  std::memcpy(server_key.iv.data(), block + 2 * key_len + iv_len, iv_len);
  OPENSSL_cleanse(block, sizeof block);
  // Held back until the server's ChangeCipherSpec, because its records before that are not yet
  // under this key.
  server_key12_ = server_key;

  SendPlain(ContentType::kHandshake, flight);
  const uint8_t one = 1;
  SendPlain(ContentType::kChangeCipherSpec, ByteSpan(&one, 1));
  // The write key goes in after ChangeCipherSpec has been sent in the clear and before Finished,
  // which is the first record under the new key.
  write_.SetKey(RecordCipher::Version::kTls12, suite_->aead, client_key);
  OPENSSL_cleanse(client_key.key.data(), client_key.key.size());
  uint8_t verify[12];
  Prf(hash, master12_.span(), "client finished", transcript_.Current().span(), {}, MutableByteSpan(verify, 12));
  Bytes fin = {kFinished12, 0, 0, 12};
  fin.insert(fin.end(), verify, verify + 12);
  // Added after our verify data was computed, which cannot cover itself, and before the server's
  // Finished, which must cover ours.
  AddHandshake(fin);
  if (Error e = SendProtected(ContentType::kHandshake, fin)) return Fail(Alert::kInternalError, e.Text());
  state_ = State::kWait12ChangeCipherSpec;
  return {};
}

// Switches reading to the key OnServerHelloDone12 stored, then wipes the stored copy. It checks no
// state itself and relies on that method having run. Only from here on does OnMessage12 accept a
// Finished.
void Client::OnServerChangeCipherSpec12() {
  read_.SetKey(RecordCipher::Version::kTls12, suite_->aead, server_key12_);
  OPENSSL_cleanse(server_key12_.key.data(), server_key12_.key.size());
  state_ = State::kWait12Finished;
}

// Recomputes the server's verify data over a transcript that includes our Finished and a
// NewSessionTicket if one came. A match shows that both ends saw the same handshake and hold the
// same master secret.
Error Client::OnServerFinished12(ByteSpan body) {
  uint8_t expected[12];
  Prf(suite_->hash, master12_.span(), "server finished", transcript_.Current().span(), {}, MutableByteSpan(expected, 12));
  // The length is tested first so that the comparison never reads past a short body. CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  if (body.size() != 12 || CRYPTO_memcmp(body.data(), expected, 12) != 0) {
    return Fail(Alert::kDecryptError, "server Finished does not verify");
  }
  // The record keys are already installed in both directions, so the master secret has no further
  // use here.
  Wipe(master12_);
  state_ = State::kConnected;
  return {};
}

}  // namespace quorlane::tlsengine
