// The server's side of Encrypted Client Hello: an outer hello sealed to
// one of the server's keys is opened and the inner hello inside it is the
// one answered, with the acceptance signal in the ServerHello (and the
// HelloRetryRequest); a hello that does not open is answered as it stands
// and told the server's current configurations.
#include <cstring>

#include "core/common/tls/server_ech.h"

namespace quorlane::tlsengine {

bool Server::EchAccepted() const { return ech_ && ech_->accepted; }
bool Server::EchRefused() const { return ech_ && ech_->offered && !ech_->accepted; }

Error Server::EchOpenHello(ByteSpan& message, bool second) {
  auto ext = ReadEchClientExtension(message);
  if (!ext.ok()) return Fail(Alert::kDecodeError, ext.error().Text());
  if (second) {
    if (!EchAccepted()) return {};  // refused: the second outer hello is answered as it is
    if (!*ext) return Fail(Alert::kMissingExtension, "second ClientHello lacks encrypted_client_hello");
  }
  if (!*ext) return {};
  const EchClientExtension& e = **ext;
  if (e.type != 0) return Fail(Alert::kIllegalParameter, "inner encrypted_client_hello in an outer ClientHello");
  if (!ech_) ech_ = std::make_unique<EchState>();

  // The associated data: the outer hello with a zero payload.
  Bytes aad(message.begin() + 4, message.end());
  std::memset(aad.data() + e.payload_offset - 4, 0, e.payload.size());
  Bytes encoded;
  if (second) {
    if (e.suite.kdf != ech_->suite.kdf || e.suite.aead != ech_->suite.aead || e.config_id != ech_->key->config.config_id ||
        !e.enc.empty()) {
      return Fail(Alert::kIllegalParameter, "second ClientHello changes encrypted_client_hello");
    }
    if (ech_->context.Open(aad, e.payload, encoded)) return Fail(Alert::kDecryptError, "cannot open the second inner ClientHello");
  } else {
    ech_->offered = true;
    for (const auto& entry : config_.ech->entries) {
      if (entry.config.config_id != e.config_id) continue;
      const hpke::Suite suite{entry.config.kem, e.suite.kdf, e.suite.aead};
      bool listed = false;
      for (const auto& s : entry.config.suites) listed = listed || (s.kdf == suite.kdf && s.aead == suite.aead);
      if (!listed) continue;
      auto ctx = hpke::SetupBaseR(suite, e.enc, *entry.key, EchHpkeInfo(entry.config.raw));
      if (!ctx.ok() || ctx->Open(aad, e.payload, encoded)) {
        encoded.clear();
        continue;
      }
      ech_->key = &entry;
      ech_->suite = suite;
      ech_->context = std::move(*ctx);
      break;
    }
    if (!ech_->key) return {};  // answered with the outer hello, told to retry
  }

  auto inner = DecodeInnerHello(encoded, message);
  if (!inner.ok()) return Fail(Alert::kIllegalParameter, inner.error().Text());
  // The inner hello must say it is one and offer TLS 1.3 alone.
  ClientHelloView view;
  if (Error err = ParseClientHelloMessage(*inner, view)) return Fail(Alert::kIllegalParameter, err.Text());
  auto inner_ext = ReadEchClientExtension(*inner);
  if (!inner_ext.ok() || !*inner_ext || (*inner_ext)->type != 1) {
    return Fail(Alert::kIllegalParameter, "inner ClientHello lacks the inner encrypted_client_hello");
  }
  for (uint16_t v : view.versions) {
    if ((v & 0x0f0f) != 0x0a0a && v < 0x0304) return Fail(Alert::kIllegalParameter, "inner ClientHello offers TLS 1.2");
  }
  if (!second) {
    ClientHelloView outer;
    if (!ParseClientHelloMessage(message, outer)) info_.outer_server_name = outer.server_name;
    ech_->inner_random.assign(view.random.begin(), view.random.end());
    ech_->accepted = true;
    info_.ech_accepted = true;
  }
  ech_->inner = std::move(*inner);
  message = ech_->inner;
  return {};
}

void Server::EchConfirm(Bytes& message, bool retry) {
  // Over the transcript so far and the message with the signal zeroed;
  // the signal is the random's last 8 bytes, or the extension's value
  // (written last in a HelloRetryRequest).
  const size_t at = retry ? message.size() - 8 : 4 + 2 + 24;
  std::memset(message.data() + at, 0, 8);
  const Secret h = transcript_.CurrentWith(message);
  EchConfirmation(suite_->hash, ech_->inner_random, retry, h.span(), message.data() + at);
}

}  // namespace quorlane::tlsengine
