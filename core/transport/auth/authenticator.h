// The user table of the local proxy inbounds: each name maps to all of its
// passwords, and any of them admits the user. The user a server admitted
// travels with the connection's context.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/option/auth_user.h"

namespace quorlane::auth {

class Authenticator {
 public:
  explicit Authenticator(const std::vector<option::AuthUser>& users);
  // Null when `users` is empty: everyone is admitted.
  static std::shared_ptr<const Authenticator> New(const std::vector<option::AuthUser>& users);

  bool Verify(std::string_view username, std::string_view password) const;
  // The user is known and one of its passwords is empty.
  bool HasEmptyPassword(std::string_view username) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> users_;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// A child context that names the admitted user.
Context ContextWithUser(const Context& ctx, std::string user);
// The admitted user; null when none was put into the context.
std::shared_ptr<const std::string> UserFromContext(const Context& ctx);

}  // namespace quorlane::auth
