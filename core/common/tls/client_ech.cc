// The client's side of Encrypted Client Hello: the inner hello (the real
// one, TLS 1.3 only) is sealed to the server's configuration inside an
// outer hello that carries only the configuration's public name. The
// server's first answer tells which of the two it used; with the outer one
// the server is authenticated for the public name and the handshake ends
// in a failure that may carry the server's retry configurations.
#include <openssl/crypto.h>

#include <cstring>

#include "core/common/tls/client_ech.h"
#include "core/common/tls/suite.h"

namespace quorlane::tlsengine {
namespace {

constexpr size_t kServerRandomTail = 4 + 2 + 24;  // the last 8 bytes of ServerHello.random

// EncodedClientHelloInner: the hello body with an empty session ID, then
// zeros: the name padded to the configuration's longest name, the whole
// rounded up to a multiple of 32.
Bytes EncodeInnerHello(ByteSpan inner, size_t max_name, size_t name_size) {
  Reader r(inner.subspan(4));
  const ByteSpan head = r.Take(2 + 32);
  r.Vector(1);
  const ByteSpan tail = r.Rest();
  Bytes out;
  out.reserve(inner.size() + max_name + 9 + 32);
  out.insert(out.end(), head.begin(), head.end());
  out.push_back(0);
  out.insert(out.end(), tail.begin(), tail.end());
  size_t pad = name_size ? (max_name > name_size ? max_name - name_size : 0) : max_name + 9;
  const size_t len = out.size() + pad;
  pad += 31 - ((len - 1) % 32);
  out.resize(out.size() + pad, 0);
  return out;
}

void ZeroSpan(Bytes& message, size_t at, size_t n) { std::memset(message.data() + at, 0, n); }

}  // namespace

Error Client::StartEch() {
  if (!config_.verify_public_name) return Error::New("tls: no verifier for the ECH public name");
  auto configs = ParseEchConfigList(config_.ech_config_list);
  if (!configs.ok()) return Fail(Alert::kInternalError, "malformed ECHConfigList");
  hpke::Suite suite;
  const EchConfig* chosen = ChooseEchConfig(*configs, &suite);
  if (!chosen) return Fail(Alert::kInternalError, "no supported ECH configurations");
  ech_ = std::make_unique<EchState>();
  ech_->config = *chosen;
  ech_->suite = suite;
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), chosen->raw.begin(), chosen->raw.end());
  auto setup = hpke::SetupBaseS(suite, chosen->public_key, info);
  if (!setup.ok()) return Fail(Alert::kInternalError, "ECH: " + setup.error().Text());
  ech_->enc = std::move(setup->enc);
  ech_->context = std::move(setup->context);

  HelloParams inner;
  inner.server_name = config_.server_name;
  inner.alpn = config_.alpn;
  inner.min_version = config_.min_version;
  inner.max_version = config_.max_version;
  inner.cipher_suites = config_.cipher_suites;
  inner.ech_extension = {1};  // the inner variant
  inner.tls13_only = true;
  if (Error e = BuildClientHello(*config_.profile, inner, hello_, ech_->inner)) return Fail(Alert::kInternalError, e.Text());
  if (!hello_.offered_tls13) return Fail(Alert::kInternalError, "the ClientHello profile offers no TLS 1.3, which ECH needs");
  ech_->inner_random = hello_.random;
  if (Error e = SealOuterHello(inner, false)) return e;
  info_.ech_offered = true;
  state_ = State::kWaitServerHello;
  hello_message_ = ech_->outer;
  SendPlain(ContentType::kHandshake, ech_->outer);
  // The transcript starts with whichever hello the server answers.
  return {};
}

Error Client::SealOuterHello(const HelloParams& inner, bool second) {
  const Bytes encoded = EncodeInnerHello(ech_->inner, ech_->config.maximum_name_length, config_.server_name.size());
  const size_t payload_size = encoded.size() + hpke::kTagSize;
  Bytes ext;
  Writer w(ext);
  w.U8(0);  // the outer variant
  w.U16(ech_->suite.kdf);
  w.U16(ech_->suite.aead);
  w.U8(ech_->config.config_id);
  const size_t enc = w.Begin(2);
  if (!second) w.Put(ech_->enc);  // the second hello keeps the context and sends no key
  w.End(enc);
  const size_t payload = w.Begin(2);
  w.Zeros(payload_size);
  w.End(payload);
  if (!w.ok()) return Fail(Alert::kInternalError, "ECH extension too long");

  HelloParams outer;
  outer.server_name = ech_->config.public_name;
  outer.alpn = inner.alpn;
  outer.min_version = inner.min_version;
  outer.max_version = inner.max_version;
  outer.cipher_suites = inner.cipher_suites;
  outer.same_choices = true;
  outer.ech_extension = std::move(ext);
  if (second) {
    outer.random = ech_->outer_random;
    outer.cookie = inner.cookie;
    outer.retry_group = inner.retry_group;
  }
  if (Error e = BuildClientHello(*config_.profile, outer, hello_, ech_->outer)) return Fail(Alert::kInternalError, e.Text());
  if (!second) ech_->outer_random = hello_.random;
  const auto where = FindHelloExtension(ech_->outer, kExtEncryptedClientHello);
  if (!where || where->second < payload_size) return Fail(Alert::kInternalError, "ECH extension not written");
  const size_t at = where->first + where->second - payload_size;
  // The hello with a zero payload is the associated data.
  Bytes sealed;
  sealed.reserve(payload_size);
  if (Error e = ech_->context.Seal(ByteSpan(ech_->outer).subspan(4), encoded, sealed)) {
    return Fail(Alert::kInternalError, "ECH: " + e.Text());
  }
  std::memcpy(ech_->outer.data() + at, sealed.data(), sealed.size());
  return {};
}

Error Client::EchOnServerHello(ByteSpan message, ByteSpan random, uint16_t version, uint16_t suite_id, bool retry,
                               ByteSpan ech_confirmation) {
  if (version != kTls13) return Fail(Alert::kProtocolVersion, "server chose TLS 1.2, which ECH does not allow");
  const Suite* suite = FindSuite(suite_id);
  if (!suite || !suite->tls13) return {};  // refused by the caller
  const Secret key = HkdfExtract(suite->hash, {}, ech_->inner_random);
  uint8_t expected[8];
  if (!ech_->decided) {
    ech_->decided = true;
    Transcript inner;
    inner.Start(suite->hash);
    inner.Update(ech_->inner);
    bool accepted = false;
    if (retry) {
      if (ech_confirmation.data() != nullptr) {  // present, perhaps empty
        if (ech_confirmation.size() != 8) return Fail(Alert::kDecodeError, "bad encrypted_client_hello in HelloRetryRequest");
        inner.ReplaceWithMessageHash();
        Bytes modified(message.begin(), message.end());
        ZeroSpan(modified, static_cast<size_t>(ech_confirmation.data() - message.data()), 8);
        HkdfExpandLabel(suite->hash, key.span(), "hrr ech accept confirmation", inner.CurrentWith(modified).span(),
                        MutableByteSpan(expected, 8));
        accepted = CRYPTO_memcmp(expected, ech_confirmation.data(), 8) == 0;
      }
      ech_->accepted_at_retry = accepted;
    } else {
      Bytes modified(message.begin(), message.end());
      ZeroSpan(modified, kServerRandomTail, 8);
      HkdfExpandLabel(suite->hash, key.span(), "ech accept confirmation", inner.CurrentWith(modified).span(),
                      MutableByteSpan(expected, 8));
      accepted = CRYPTO_memcmp(expected, random.data() + 24, 8) == 0;
    }
    info_.ech_accepted = accepted;
    AddHandshake(accepted ? ech_->inner : ech_->outer);
    return {};
  }
  // The ServerHello after a HelloRetryRequest that accepted must accept too.
  if (retry || !ech_->accepted_at_retry) return {};
  Bytes modified(message.begin(), message.end());
  ZeroSpan(modified, kServerRandomTail, 8);
  HkdfExpandLabel(suite->hash, key.span(), "ech accept confirmation", transcript_.CurrentWith(modified).span(),
                  MutableByteSpan(expected, 8));
  if (CRYPTO_memcmp(expected, random.data() + 24, 8) != 0) {
    return Fail(Alert::kIllegalParameter, "ECH accepted in HelloRetryRequest but not in ServerHello");
  }
  return {};
}

Error Client::EchOnEncryptedExtension(ByteSpan body) {
  if (!ech_) return {};  // an answer to a GREASE extension: nothing to act on
  if (info_.ech_accepted) return Fail(Alert::kUnsupportedExtension, "ECH retry configurations after ECH was accepted");
  if (!ParseEchConfigList(body).ok()) return Fail(Alert::kDecodeError, "bad ECH retry configurations");
  info_.ech_retry_configs.assign(body.begin(), body.end());
  return {};
}

Error Client::VerifyChain() {
  if (ech_ && !info_.ech_accepted) {
    // Only the public name can be checked; the connection is not used.
    return config_.verify_public_name(info_.peer_certificates, ech_->config.public_name);
  }
  return config_.verify(info_.peer_certificates);
}

}  // namespace quorlane::tlsengine
