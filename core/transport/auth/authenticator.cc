/*
 * Builds a table from user names to passwords, checks logins against it and carries the admitted
 * name along in a Context. A name listed twice gathers both passwords under one entry. The table
 * is filled in the constructor and only read afterwards.
 */
#include "core/transport/auth/authenticator.h"

#include <algorithm>

namespace quorlane::auth {
namespace {

struct AuthenticatedUser {
  std::string name;
};

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guess was right.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal sizes set a bit at once and later steps only add bits, so "ab" against "abc" ends at 1
  // and fails although both bytes of "ab" match.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace

Authenticator::Authenticator(const std::vector<option::AuthUser>& users) {
  for (const auto& user : users) users_[user.username].push_back(user.password);
}

std::shared_ptr<const Authenticator> Authenticator::New(const std::vector<option::AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<const Authenticator>(users);
}

bool Authenticator::Verify(std::string_view username, std::string_view password) const {
  auto it = users_.find(username);
  if (it == users_.end()) return false;
  bool ok = false;
  for (const auto& candidate : it->second) ok |= ConstantTimeEqual(candidate, password);
  return ok;
}

bool Authenticator::HasEmptyPassword(std::string_view username) const {
  auto it = users_.find(username);
  return it != users_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [](const std::string& p) { return p.empty(); });
}

Context ContextWithUser(const Context& ctx, std::string user) {
  return ctx.WithValue<AuthenticatedUser>(std::make_shared<AuthenticatedUser>(AuthenticatedUser{std::move(user)}));
}

std::shared_ptr<const std::string> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<AuthenticatedUser>();
  if (!user) return nullptr;
  // Points at the name but shares ownership of the whole value, so the string can outlive the
  // context it came from.
  return std::shared_ptr<const std::string>(user, &user->name);
}

}  // namespace quorlane::auth
