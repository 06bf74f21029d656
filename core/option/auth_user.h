// A user entry of the SOCKS, HTTP, mixed and naive inbounds: a name and a
// password, keys in the capitalised form they were first written in.
#pragma once

#include <string>

#include "core/common/json/codec.h"

namespace quorlane::option {

struct AuthUser {
  std::string username;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("Username", username, json::kAlways);
    v.Field("Password", password, json::kAlways);
  }
};

}  // namespace quorlane::option
