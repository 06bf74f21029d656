// The Trojan server: reads a request, authenticates its key, and hands the
// stream or UDP flow to a handler; anything that is not a valid request
// goes to the fallback handler with the bytes already read replayed first.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/registries.h"
#include "core/adapter/upstream.h"
#include "core/common/context.h"
#include "core/protocol/trojan/wire/protocol.h"

namespace quorlane::trojan {

// "user already exists", shared so that callers can recognise both forms.
const Error& ErrUserExists();

// The position of the user a request's key matched, carried in the
// stream's context; none when nothing was authenticated.
Context ContextWithUser(const Context& ctx, int user);
std::optional<int> UserFromContext(const Context& ctx);

class Service {
 public:
  // `fallback` may be null: bad requests are then refused.
  Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
          std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback, adapter::LoggerPtr logger)
      : handler_(std::move(handler)), fallback_(std::move(fallback)), logger_(std::move(logger)) {}

  // Users and passwords matched by position; replaces the users only when
  // all of them are accepted. Called before serving.
  Error UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords);

  // Serves one accepted connection. An error means the connection was not
  // handed on, and the caller closes it.
  network::Task<Error> NewConnection(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                     adapter::CloseHandlerFunc on_close);

 private:
  network::Task<Error> Fallback(Context ctx, network::ConnPtr conn, std::span<const std::byte> read,
                                network::Socksaddr source, Error err, adapter::CloseHandlerFunc on_close);

  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler_;
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback_;
  adapter::LoggerPtr logger_;
  std::map<int, KeyBytes> users_;
  std::map<KeyBytes, int> keys_;
};

}  // namespace quorlane::trojan
