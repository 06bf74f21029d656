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

// What a Trojan handshake leaves to its caller.
struct Request {
  enum class Kind {
    kStream,    // route `stream` to `destination`
    kPacket,    // route `packets`, whose datagrams name their destinations
    kFallback,  // not a valid request: `stream` replays the bytes read
    kMux,       // `stream` is trojan-go's multiplexed connection (mux_server.h)
  };
  Kind kind = Kind::kStream;
  // With the user's position, but for a fallback.
  Context ctx;
  network::ConnPtr stream;
  network::PacketConnPtr packets;
  network::Socksaddr destination;
};

class Service {
 public:
  // `fallback` may be null: bad requests are then refused.
  Service(std::shared_ptr<adapter::UpstreamHandler> handler, std::shared_ptr<adapter::UpstreamHandler> fallback,
          adapter::LoggerPtr logger)
      : handler_(std::move(handler)),
        fallback_(std::move(fallback)),
        has_fallback_(fallback_ != nullptr),
        logger_(std::move(logger)) {}
  // For a caller that routes the requests of Handshake itself; without
  // `has_fallback` bad requests are refused.
  Service(bool has_fallback, adapter::LoggerPtr logger) : has_fallback_(has_fallback), logger_(std::move(logger)) {}

  // Users and passwords matched by position; replaces the users only when
  // all of them are accepted. Called before serving.
  Error UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords);

  // Reads and checks one request from an accepted connection. An error
  // means there is nothing to route (a bad request without a fallback
  // handler), and the caller closes the connection.
  network::Task<Result<Request>> Handshake(Context ctx, network::ConnPtr conn);
  // The handshake, with the request handed to the handlers; returns how
  // it ended.
  network::Task<Error> NewConnection(Context ctx, network::ConnPtr conn, network::Socksaddr source);

 private:
  Result<Request> Fallback(Context ctx, network::ConnPtr conn, std::span<const std::byte> read, Error err);

  std::shared_ptr<adapter::UpstreamHandler> handler_;
  std::shared_ptr<adapter::UpstreamHandler> fallback_;
  bool has_fallback_;
  adapter::LoggerPtr logger_;
  std::map<int, KeyBytes> users_;
  std::map<KeyBytes, int> keys_;
};

}  // namespace quorlane::trojan
