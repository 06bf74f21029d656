/*
 * Small helpers between the service and the core's controller: reading a connection id from text,
 * printing a rule, and narrowing the registered controller to the concrete server type.
 */
#include "core/daemon/controller.h"

#include "core/adapter/rule.h"

namespace quorlane::daemon {

bool ParseUUID(const std::string& text, UUID& out) {
  if (text.size() != 36) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID id{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    // The groups between dashes have even lengths, so a pair never straddles a dash and text[i +
    // 1] stays within the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    id[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // Written only on success; bad text leaves the caller's value untouched.
  out = id;
  return true;
}

std::string RuleText(const adapter::RulePtr& rule) { return rule ? rule->String() : std::string(); }

std::shared_ptr<clashapi::Server> ResolveController(const std::shared_ptr<adapter::ClashServer>& server) {
  // Gives null for a null pointer or another implementation.
  return std::dynamic_pointer_cast<clashapi::Server>(server);
}

}  // namespace quorlane::daemon
