#include "core/daemon/controller.h"

#include <fmt/format.h>

#include <mutex>

namespace quorlane::daemon {

std::string FormatUUID(const UUID& id) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

bool ParseUUID(const std::string& text, UUID& out) {
  if (text.size() != 36) return false;
  UUID id{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    id[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  out = id;
  return true;
}

namespace {
std::mutex resolver_mu;
ControllerResolver& Resolver() {
  static ControllerResolver resolver;
  return resolver;
}
}  // namespace

void SetControllerResolver(ControllerResolver resolver) {
  std::lock_guard lock(resolver_mu);
  Resolver() = std::move(resolver);
}

std::shared_ptr<Controller> ResolveController(const std::shared_ptr<adapter::ClashServer>& server) {
  if (!server) return nullptr;
  ControllerResolver resolver;
  {
    std::lock_guard lock(resolver_mu);
    resolver = Resolver();
  }
  if (resolver) return resolver(server);
  return std::dynamic_pointer_cast<Controller>(server);
}

}  // namespace quorlane::daemon
