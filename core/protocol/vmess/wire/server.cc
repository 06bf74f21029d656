/*
 * Finds the user behind an incoming VMess request and decodes its header from a growing buffer.
 * RequestReader has the Validator match the first 16 bytes, as an AEAD auth ID and then as a
 * legacy hash, remembers the form and user, and decodes the rest on this or later calls. SetUsers
 * must run before a request can match, and RefreshLegacy must be repeated for the legacy table to
 * follow the clock.
 */
#include "core/protocol/vmess/wire/server.h"

#include <chrono>
#include <cstring>

#include "core/protocol/vmess/wire/cipher.h"

namespace quorlane::vmess {
namespace {

constexpr size_t kAeadPrefix = kAuthIdSize + kSealedLengthSize + kNonceSize;


// The leading bytes serve as the hash because the stored keys are cipher output or MD5 digests,
// already well spread.
size_t HashBytes(const std::byte* p) {
  size_t h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

Error BadHeader(std::string cause) { return Wrap("bad header", Error::New(std::move(cause))); }

}  // namespace

uint64_t SystemUnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

size_t ReplayCache::Hash::operator()(const std::array<std::byte, kAuthIdSize>& id) const {
  return HashBytes(id.data());
}

bool ReplayCache::Insert(std::span<const std::byte, kAuthIdSize> id, uint64_t now) {
  std::array<std::byte, kAuthIdSize> key;
  std::memcpy(key.data(), id.data(), key.size());
  std::lock_guard lock(mutex_);
  while (!order_.empty() && order_.front().first + kTimeWindowSeconds < now) {
    auto it = seen_.find(order_.front().second);
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  // emplace leaves an existing entry alone, so a repeat neither renews its time nor adds a second
  // record to order_.
  auto [it, fresh] = seen_.emplace(key, now);
  if (!fresh) return false;
  order_.emplace_back(now, key);
  return true;
}

size_t Validator::KeyHash::operator()(const Key16& k) const { return HashBytes(k.data()); }

Validator::Validator(UnixClock clock) : clock_(std::move(clock)) {}

void Validator::SetUsers(std::span<const UserEntry> users) {
  users_.clear();
  for (const auto& u : users) {
    Key16 cmd = CmdKey(u.id);
    users_.push_back(User{u.id, cmd, AuthIdKey(cmd), AlterIds(u.id, u.alter_id)});
  }
  // The legacy table stores positions in users_, so it is built once the list is complete.
  RefreshLegacy();
}

bool Validator::HasLegacyUsers() const {
  for (const auto& u : users_)
    if (!u.alter_ids.empty()) return true;
  return false;
}

void Validator::RefreshLegacy() {
  std::unordered_map<Key16, LegacyMatch, KeyHash> table;
  uint64_t now = Now();
  for (size_t i = 0; i < users_.size(); ++i) {
    if (users_[i].alter_ids.empty()) continue;
    // The window, widened by the refresh period so a hash stays valid
    // until the next refresh.
    for (uint64_t t = now - kTimeWindowSeconds; t <= now + kTimeWindowSeconds + 10; ++t) {
      // Primary and alter IDs lead to the same user number, whose primary command key decrypts the
      // instruction. The range spans 251 timestamps, so a user with one alter ID takes 502
      // entries.
      table.emplace(LegacyAuth(users_[i].id, t), LegacyMatch{i, t});
      for (const auto& alter : users_[i].alter_ids) table.emplace(LegacyAuth(alter, t), LegacyMatch{i, t});
    }
  }
  // Only the swap happens under the lock, so matching is not held up while the table is built.
  std::lock_guard lock(legacy_mutex_);
  legacy_.swap(table);
}

std::optional<Validator::LegacyMatch> Validator::MatchLegacy(std::span<const std::byte, kAuthIdSize> auth) const {
  Key16 key;
  std::memcpy(key.data(), auth.data(), key.size());
  std::lock_guard lock(legacy_mutex_);
  auto it = legacy_.find(key);
  if (it == legacy_.end()) return std::nullopt;
  uint64_t now = Now();
  uint64_t t = it->second.timestamp;
  // The table reaches past the window, so the time is checked again: a refresh at 1000 covers 880
  // to 1130, but at 1005 a match for 882 is 123 s old and refused.
  if ((t > now ? t - now : now - t) > kTimeWindowSeconds) return std::nullopt;
  return it->second;
}

// Tries the users' keys in turn, so the cost grows with their number. The first key that fits
// settles the result, and an ID enters the replay cache only after its time is accepted.
Result<std::optional<size_t>> Validator::MatchAead(std::span<const std::byte, kAuthIdSize> auth_id) {
  for (size_t i = 0; i < users_.size(); ++i) {
    auto t = OpenAuthId(users_[i].auth_key, auth_id);
    if (!t) continue;
    uint64_t now = Now();
    if ((*t > now ? *t - now : now - *t) > kTimeWindowSeconds) return Error::New("bad timestamp");
    if (!replay_.Insert(auth_id, now)) return Error::New("replayed request");
    return std::optional<size_t>(i);
  }
  return std::optional<size_t>();
}

Result<std::optional<Request>> RequestReader::Read(std::span<const std::byte> in) {
  if (first_) {
    first_ = false;
    if (protect_ && in.size() < kMinRequestHeader) return Error::New("bad header");
  }
  // Matching must succeed only once per connection: a second MatchAead with the same ID would find
  // it in the cache and answer "replayed request".
  if (stage_ == Stage::kAuth) {
    if (in.size() < kAuthIdSize) return std::optional<Request>();
    std::span<const std::byte, kAuthIdSize> auth(in.data(), kAuthIdSize);
    QL_ASSIGN_OR_RETURN(auto user, validator_.MatchAead(auth));
    if (user) {
      stage_ = Stage::kAead;
      user_ = *user;
    } else if (auto legacy = validator_.MatchLegacy(auth)) {
      stage_ = Stage::kLegacy;
      user_ = legacy->user;
      timestamp_ = legacy->timestamp;
    } else {
      return Error::New("bad request");
    }
  }
  return stage_ == Stage::kAead ? ReadAead(in) : ReadLegacy(in);
}

Result<std::optional<Request>> RequestReader::ReadAead(std::span<const std::byte> in) {
  if (in.size() < kAeadPrefix) return std::optional<Request>();
  const Key16& cmd = validator_.CmdKeyOf(user_);
  std::span<const std::byte> id = in.first(kAuthIdSize);
  std::span<const std::byte> nonce = in.subspan(kAuthIdSize + kSealedLengthSize, kNonceSize);
  std::array<std::byte, kSealedLengthSize> len;
  // Open decrypts in place, so it gets a copy; `in` stays sealed for the next call, which starts
  // over from the prefix.
  std::memcpy(len.data(), in.data() + kAuthIdSize, len.size());
  Aead length(Aead::Kind::kAes128Gcm, First16(Kdf(cmd, {Label("VMess Header AEAD Key_Length"), id, nonce})));
  Digest32 length_nonce = Kdf(cmd, {Label("VMess Header AEAD Nonce_Length"), id, nonce});
  if (!length.Open(std::span<const std::byte, 12>(length_nonce.data(), 12), id, len.data(), 2))
    return BadHeader("open length");
  size_t size = Be16(len.data());
  // Must precede the copy into `plain`: a two-byte length can say 65535, while the buffer holds
  // 316 + 16 bytes.
  if (size > kMaxInstruction) return BadHeader("header too long");
  if (in.size() < kAeadPrefix + size + kTagSize) return std::optional<Request>();
  std::array<std::byte, kMaxInstruction + kTagSize> plain;
  std::memcpy(plain.data(), in.data() + kAeadPrefix, size + kTagSize);
  Aead body(Aead::Kind::kAes128Gcm, First16(Kdf(cmd, {Label("VMess Header AEAD Key"), id, nonce})));
  Digest32 body_nonce = Kdf(cmd, {Label("VMess Header AEAD Nonce"), id, nonce});
  if (!body.Open(std::span<const std::byte, 12>(body_nonce.data(), 12), id, plain.data(), size))
    return BadHeader("open header");
  Request request;
  QL_ASSIGN_OR_RETURN(auto parsed, ParseInstruction(std::span(plain.data(), size), request.header));
  // The instruction must fill the sealed length exactly, so leftover bytes are refused as well as
  // missing ones.
  if (!parsed || *parsed != size) return BadHeader("truncated header");
  request.user = user_;
  request.aead = true;
  request.consumed = kAeadPrefix + size + kTagSize;
  return std::optional<Request>(std::move(request));
}

// Decrypts from the first instruction byte on each call. The subtraction cannot wrap, as this
// stage follows a match on 16 bytes and `in` only grows.
Result<std::optional<Request>> RequestReader::ReadLegacy(std::span<const std::byte> in) {
  // CFB is a stream cipher, so the prefix at hand always decrypts the same.
  size_t have = std::min(in.size() - kAuthIdSize, kMaxInstruction);
  std::array<std::byte, kMaxInstruction> plain;
  std::memcpy(plain.data(), in.data() + kAuthIdSize, have);
  CfbDecrypt(validator_.CmdKeyOf(user_), LegacyInstructionIv(timestamp_), plain.data(), have);
  Request request;
  QL_ASSIGN_OR_RETURN(auto parsed, ParseInstruction(std::span(plain.data(), have), request.header));
  if (!parsed) {
    // 316 bytes would hold even the longest instruction, so waiting for more cannot help.
    if (have == kMaxInstruction) return BadHeader("header too long");
    return std::optional<Request>();
  }
  request.user = user_;
  request.aead = false;
  // Body bytes after the instruction may have been decrypted into `plain` too, but they are not
  // counted and remain untouched in `in`.
  request.consumed = kAuthIdSize + *parsed;
  return std::optional<Request>(std::move(request));
}

}  // namespace quorlane::vmess
