/*
 * Stores a log ID and a level override as separate context values, each looked up again by its
 * type.
 */
#include "core/common/log/id.h"

#include <memory>
#include <random>

namespace quorlane::log {
namespace {

struct OverrideLevel {
  Level level;
};

uint32_t RandomID() {
  // Each thread seeds its own engine, so drawing a number needs no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

}  // namespace

Context ContextWithNewID(const Context& ctx) {
  return ContextWithID(ctx, ID{RandomID(), std::chrono::system_clock::now()});
}

Context ContextWithID(const Context& ctx, ID id) { return ctx.WithValue(std::make_shared<ID>(id)); }

std::optional<ID> IDFromContext(const Context& ctx) {
  if (auto id = ctx.Value<ID>()) return *id;
  return std::nullopt;
}

Context ContextWithOverrideLevel(const Context& ctx, Level level) {
  return ctx.WithValue(std::make_shared<OverrideLevel>(OverrideLevel{level}));
}

Level OverrideLevelFromContext(Level level, const Context& ctx) {
  auto override = ctx.Value<OverrideLevel>();
  // With an override of debug (5), an error (2) becomes 5, while trace (6) stays 6.
  if (override && level <= override->level) return override->level;
  return level;
}

}  // namespace quorlane::log
