/*
 * Runs the TLS 1.3 secret chain, in which one running secret is replaced at each stage and the
 * traffic, key and Finished values are expanded with labels. The constructor extracts the first
 * stage, then AddSharedSecret and AddMaster follow once each, in that order. Secrets of a stage
 * must be derived before the next step overwrites it.
 */
#include "core/common/tls/key_schedule.h"

#include <cstring>

namespace quorlane::tlsengine {

TrafficKey DeriveTrafficKey(HashId hash, Aead aead, const Secret& traffic_secret) {
  TrafficKey k;
  k.key_size = static_cast<uint8_t>(KeySize(aead));
  HkdfExpandLabel(hash, traffic_secret.span(), "key", {}, MutableByteSpan(k.key.data(), k.key_size));
  HkdfExpandLabel(hash, traffic_secret.span(), "iv", {}, MutableByteSpan(k.iv.data(), k.iv.size()));
  return k;
}

Secret NextTrafficSecret(HashId hash, const Secret& traffic_secret) {
  return HkdfExpandLabel(hash, traffic_secret.span(), "traffic upd", {});
}

Secret FinishedVerifyData(HashId hash, const Secret& base_traffic_secret, const Secret& transcript_hash) {
  Secret key = HkdfExpandLabel(hash, base_traffic_secret.span(), "finished", {});
  Secret out = Hmac(hash, key.span(), transcript_hash.span());
  Wipe(key);
  return out;
}

KeySchedule::KeySchedule(HashId hash) : hash_(hash), secret_(HkdfExtract(hash, {}, {})) {}

KeySchedule::~KeySchedule() { Wipe(secret_); }

void KeySchedule::AddSharedSecret(ByteSpan shared) {
  // The salt comes from the outgoing secret, so it is derived before secret_ is replaced; the
  // digest of no input serves as an empty transcript.
  Secret salt = Derive("derived", Digest(hash_, {}));
  secret_ = HkdfExtract(hash_, salt.span(), shared);
  Wipe(salt);
}

void KeySchedule::AddMaster() {
  Secret salt = Derive("derived", Digest(hash_, {}));
  secret_ = HkdfExtract(hash_, salt.span(), {});
  Wipe(salt);
}

Secret KeySchedule::Derive(std::string_view label, const Secret& transcript_hash) const {
  return HkdfExpandLabel(hash_, secret_.span(), label, transcript_hash.span());
}

}  // namespace quorlane::tlsengine
