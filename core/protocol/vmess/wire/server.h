// The server's side of the VMess request: the users' keys, the legacy
// auth table kept current around the clock, the replay cache of AEAD
// auth IDs, and a per-connection reader that takes the bytes received so
// far and answers with the request, a wish for more, or the refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/result.h"
#include "core/protocol/vmess/wire/header.h"

namespace quorlane::vmess {

// Unix seconds; tests pass a fake one.
using UnixClock = std::function<uint64_t()>;
uint64_t SystemUnixNow();

// Auth IDs seen in the last kTimeWindowSeconds.
class ReplayCache {
 public:
  // True and remembered when `id` is new at `now`; false when it was seen.
  bool Insert(std::span<const std::byte, kAuthIdSize> id, uint64_t now);

 private:
  struct Hash {
    size_t operator()(const std::array<std::byte, kAuthIdSize>& id) const;
  };
  std::mutex mutex_;
  std::unordered_map<std::array<std::byte, kAuthIdSize>, uint64_t, Hash> seen_;
  std::deque<std::pair<uint64_t, std::array<std::byte, kAuthIdSize>>> order_;
};

struct UserEntry {
  Uuid id{};
  uint32_t alter_id = 0;
};

class Validator {
 public:
  explicit Validator(UnixClock clock = {});
  // Users by number: entry i is user i.
  void SetUsers(std::span<const UserEntry> users);
  // Recomputes the legacy auth table for the window around now; the
  // server calls it every 10 s while a user has alter IDs.
  void RefreshLegacy();
  bool HasLegacyUsers() const;
  uint64_t Now() const { return clock_ ? clock_() : SystemUnixNow(); }

  // Finds the user whose key opens the auth ID: "bad timestamp" outside
  // the window, "replayed request" for one already seen; nothing when no
  // key fits.
  Result<std::optional<size_t>> MatchAead(std::span<const std::byte, kAuthIdSize> auth_id);
  struct LegacyMatch {
    size_t user;
    uint64_t timestamp;
  };
  std::optional<LegacyMatch> MatchLegacy(std::span<const std::byte, kAuthIdSize> auth) const;
  const Key16& CmdKeyOf(size_t user) const { return users_[user].cmd_key; }

 private:
  struct User {
    Uuid id;
    Key16 cmd_key;
    Key16 auth_key;
    std::vector<Uuid> alter_ids;
  };
  struct KeyHash {
    size_t operator()(const Key16& k) const;
  };
  UnixClock clock_;
  std::vector<User> users_;
  ReplayCache replay_;
  mutable std::mutex legacy_mutex_;
  std::unordered_map<Key16, LegacyMatch, KeyHash> legacy_;
};

// A decoded request: the header, the user's number and the header form.
struct Request {
  RequestHeader header;
  size_t user = 0;
  bool aead = true;
  size_t consumed = 0;  // header bytes at the front of the input
};

// One connection's reading of its request. Read is given everything
// received so far (from the first byte); it keeps what it matched, so an
// auth ID counts once however the bytes arrive.
class RequestReader {
 public:
  // With `protect`, a first input shorter than any request is refused,
  // so a probe learns nothing from how long the server waits; without it
  // (transports that deliver a stream in pieces) the reader waits.
  explicit RequestReader(Validator& validator, bool protect = false) : validator_(validator), protect_(protect) {}
  // The request once whole; nothing while more bytes are needed. Errors:
  // "bad header" (a short first input), "bad request", "bad timestamp",
  // "replayed request", "bad header: …", "bad version: N", "unknown command: N".
  Result<std::optional<Request>> Read(std::span<const std::byte> in);

 private:
  Result<std::optional<Request>> ReadAead(std::span<const std::byte> in);
  Result<std::optional<Request>> ReadLegacy(std::span<const std::byte> in);
  Validator& validator_;
  bool protect_;
  bool first_ = true;
  enum class Stage { kAuth, kAead, kLegacy } stage_ = Stage::kAuth;
  size_t user_ = 0;
  uint64_t timestamp_ = 0;
};

}  // namespace quorlane::vmess
