// The per-connection log ID and the level override, both carried in a
// context. Lines logged with a context that carries an ID show the ID and
// the time elapsed since the connection began.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/common/context.h"
#include "core/common/log/level.h"

namespace quorlane::log {

using TimePoint = std::chrono::system_clock::time_point;

struct ID {
  uint32_t id = 0;       // random
  TimePoint created_at;  // when the connection entered the core
};

// A child context carrying a new ID: a random number and the current time.
Context ContextWithNewID(const Context& ctx);
// A child context carrying `id` (a transport moving on to a fresh context).
Context ContextWithID(const Context& ctx, ID id);
// The ID the context carries, if any.
std::optional<ID> IDFromContext(const Context& ctx);

// A child context whose messages are logged at `level` or less severe.
Context ContextWithOverrideLevel(const Context& ctx, Level level);
// The level to log a message of `level` at: the context's override when
// the message is at least as severe as it, else `level` itself. An override
// can only make messages less severe.
Level OverrideLevelFromContext(Level level, const Context& ctx);

}  // namespace quorlane::log
