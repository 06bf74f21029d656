// The AnyTLS server: reads a client's authentication, runs its session and
// hands every stream, once its destination is read, to the handler.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/context.h"
#include "core/adapter/registries.h"
#include "core/common/log/logger.h"
#include "core/protocol/anytls/wire/session.h"

namespace quorlane::anytls {

struct ServiceUser {
  std::string name;
  std::string password;
};

class Service {
 public:
  // An authenticated stream: its user's name (may be empty), where it came
  // from and where it goes.
  using StreamHandler = std::function<network::Task<void>(Context ctx, network::ConnPtr stream,
                                                          network::Socksaddr source, network::Socksaddr destination,
                                                          std::string user)>;
  // Runs a stream's task beside the session; the caller ends it by closing
  // `stream`.
  using Spawner = std::function<void(const network::ConnPtr& stream, network::Task<void> task)>;

  // Fails with "incorrect padding scheme format" for a scheme without a
  // valid "stop". Of users with the same password the later one wins.
  static Result<std::unique_ptr<Service>> New(std::string_view padding_scheme, const std::vector<ServiceUser>& users,
                                              adapter::LoggerPtr logger);

  // Serves one connection until its session ends. A wrong password fails
  // with "unknown user password: fallback disabled" before anything is
  // written. `request_timeout` bounds the reading of each stream's
  // destination.
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, network::Socksaddr source, Spawner spawn,
                             StreamHandler handler, std::chrono::nanoseconds request_timeout);

  const PaddingSchemePtr& Scheme() const { return scheme_; }

 private:
  Service(PaddingSchemePtr scheme, adapter::LoggerPtr logger) : scheme_(std::move(scheme)), logger_(std::move(logger)) {}

  PaddingSchemePtr scheme_;
  adapter::LoggerPtr logger_;
  std::unordered_map<std::string, std::string> users_;  // password hash to name
};

// The error of a client whose password no user has.
const Error& ErrUnknownUser();

}  // namespace quorlane::anytls
