// The TLS 1.3 key schedule: early, handshake and master secrets, the
// traffic secrets derived from them with the transcript hash, the record
// keys of a traffic secret, Finished values and the KeyUpdate step.
#pragma once

#include <array>
#include <string_view>

#include "core/common/tls/crypto.h"
#include "core/common/tls/suite.h"

namespace quorlane::tlsengine {

// The AEAD key and static IV of one direction.
struct TrafficKey {
  std::array<uint8_t, 32> key{};
  uint8_t key_size = 0;
  std::array<uint8_t, kAeadNonceSize> iv{};
  ByteSpan key_span() const { return {key.data(), key_size}; }
};

TrafficKey DeriveTrafficKey(HashId hash, Aead aead, const Secret& traffic_secret);
// The next generation of a traffic secret ("traffic upd").
Secret NextTrafficSecret(HashId hash, const Secret& traffic_secret);
// The verify_data of a Finished message sent under `base_traffic_secret`
// over the transcript hash up to (not including) that Finished.
Secret FinishedVerifyData(HashId hash, const Secret& base_traffic_secret, const Secret& transcript_hash);

class KeySchedule {
 public:
  // Starts from the early secret of no pre-shared key.
  explicit KeySchedule(HashId hash);
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  HashId hash() const { return hash_; }
  // The secret of the current stage: early, then handshake, then master.
  const Secret& secret() const { return secret_; }

  // Moves to the handshake secret with the (EC)DHE or hybrid shared secret.
  void AddSharedSecret(ByteSpan shared);
  // Moves to the master secret.
  void AddMaster();
  // Derive-Secret(current stage, label, transcript hash).
  Secret Derive(std::string_view label, const Secret& transcript_hash) const;

 private:
  HashId hash_;
  Secret secret_;
};

}  // namespace quorlane::tlsengine
