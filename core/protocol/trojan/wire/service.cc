/*
 * Authenticates Trojan connections and passes them on by kind. Handshake reads the key, looks it
 * up in keys_, and parses the rest of the request into a Request; NewConnection switches on its
 * kind and calls the matching handler. The matched user travels in the context, not in the Request
 * itself. UpdateUsers fills the tables without a lock, so it has to finish before connections are
 * served.
 */
#include "core/protocol/trojan/wire/service.h"

#include "core/common/network/replay.h"
#include "core/protocol/trojan/wire/mux_server.h"

namespace quorlane::trojan {
namespace {

// The type itself is the lookup key in the context. Being in the unnamed namespace, it can be set
// and read only through the two functions below.
struct AuthenticatedUser {
  int position;
};

// Reads the two separator bytes without looking at them.
network::Task<Error> SkipCRLF(network::BufferedConn& conn) {
  if (Error err = co_await conn.Fill(2)) co_return Wrap("skip crlf", err);
  conn.Consume(2);
  co_return Error{};
}

}  // namespace

const Error& ErrUserExists() {
  static const Error err = Error::New("user already exists");
  return err;
}

Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<AuthenticatedUser>(std::make_shared<AuthenticatedUser>(AuthenticatedUser{user}));
}

std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<AuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->position;
}

// Both maps are built aside and moved in at the end, so an early return leaves the old users in
// place. If the lists differ in length, the surplus entries are ignored.
Error Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords) {
  std::map<int, KeyBytes> user_map;
  std::map<KeyBytes, int> key_map;
  for (size_t i = 0; i < users.size() && i < passwords.size(); ++i) {
    if (user_map.contains(users[i])) return ErrUserExists();
    KeyBytes key = Key(passwords[i]);
    // The key is all that identifies a user on the wire, so two users cannot share a password.
    // Users 0 and 1 with the same one give "user already exists: password used by 0".
    if (auto it = key_map.find(key); it != key_map.end())
      return Error::Annotated(ErrUserExists().Text() + ": password used by " + std::to_string(it->second),
                              ErrUserExists());
    user_map.emplace(users[i], key);
    key_map.emplace(key, users[i]);
  }
  users_ = std::move(user_map);
  keys_ = std::move(key_map);
  return {};
}

network::Task<Result<Request>> Service::Handshake(Context ctx, network::ConnPtr conn) {
  // The key comes in one read; a client that splits it is not Trojan.
  KeyBytes key;
  // The array limits the read to 56 bytes, so whatever follows the key stays in the connection for
  // the buffered reader below.
  auto n = co_await conn->Read(key);
  if (!n) co_return n.error();
  std::span<const std::byte> read(key.data(), *n);
  if (*n < kKeyLength) co_return Fallback(std::move(ctx), std::move(conn), read, Error::New("bad request size"));
  auto user = keys_.find(key);
  if (user == keys_.end()) co_return Fallback(std::move(ctx), std::move(conn), read, Error::New("bad request"));
  Context user_ctx = ContextWithUser(ctx, user->second);

  // Once the key has matched, the fallback is out of play: a malformed or cut-off remainder is
  // returned as an error.
  auto buffered = network::BufferedConn::From(std::move(conn));
  if (Error err = co_await SkipCRLF(*buffered)) co_return err;
  auto command = co_await buffered->ReadByte();
  if (!command) co_return Wrap("read command", command.error());
  if (*command != kCommandTCP && *command != kCommandUDP && *command != kCommandMux)
    co_return Error::New("unknown command " + std::to_string(*command));
  auto destination = co_await ReadAddress(*buffered);
  if (!destination) co_return Wrap("read destination", destination.error());
  if (Error err = co_await SkipCRLF(*buffered)) co_return err;

  switch (*command) {
    case kCommandTCP:
      co_return Request{Request::Kind::kStream, std::move(user_ctx), std::move(buffered), nullptr,
                        std::move(*destination)};
    case kCommandUDP:
      co_return Request{Request::Kind::kPacket, std::move(user_ctx), nullptr,
                        std::make_shared<PacketConn>(std::move(buffered)), std::move(*destination)};
    // Only kCommandMux gets here, as other values were refused above.
    default:
      co_return Request{Request::Kind::kMux, std::move(user_ctx), std::move(buffered), nullptr,
                        std::move(*destination)};
  }
}

// Needs the constructor that takes handlers; the other one leaves handler_ and fallback_ null.
network::Task<Error> Service::NewConnection(Context ctx, network::ConnPtr conn, network::Socksaddr source) {
  auto request = co_await Handshake(std::move(ctx), std::move(conn));
  if (!request) co_return request.error();
  // A local, not a braced temporary in the awaited calls' arguments,
  // which g++ 12 compiles wrongly.
  adapter::FlowEnds ends{std::move(source), std::move(request->destination), nullptr};
  switch (request->kind) {
    case Request::Kind::kStream:
      co_return co_await handler_->NewStream(std::move(request->ctx), std::move(request->stream), std::move(ends));
    case Request::Kind::kPacket:
      co_return co_await handler_->NewPacketFlow(std::move(request->ctx), std::move(request->packets), std::move(ends));
    case Request::Kind::kFallback:
      ends.destination = {};
      co_return co_await fallback_->NewStream(std::move(request->ctx), std::move(request->stream), std::move(ends));
    case Request::Kind::kMux: {
      // Every stream carries the connection's user and source.
      network::TaskGroup tasks;
      // The streams' tasks hold the handler, as they may outlive the call.
      auto handler = [upstream = handler_, ctx = request->ctx,
                      source = ends.source](MuxRequest stream) -> network::Task<void> {
        // The captures are read through the closure, which stays alive because each stream's task
        // in HandleMuxConnection holds its own copy of the handler.
        adapter::FlowEnds inner{source, std::move(stream.destination), nullptr};
        if (stream.packets)
          (void)co_await upstream->NewPacketFlow(ctx, std::move(stream.packets), std::move(inner));
        else
          (void)co_await upstream->NewStream(ctx, std::move(stream.stream), std::move(inner));
      };
      Error err = co_await HandleMuxConnection(request->ctx, std::move(request->stream), tasks, handler, logger_);
      // The session is over, so the stream tasks still in the group are stopped before its error
      // is returned.
      tasks.StopAll();
      co_return err;
    }
  }
  // Every kind returns above; this covers the path after the switch.
  co_return Error{};
}

// The bytes are copied because `read` views the key array in Handshake's frame, which ends before
// the replay is read. A first read of 20 bytes is replayed as those 20 bytes, and an empty one
// adds no buffer. With a fallback, `err` is dropped.
Result<Request> Service::Fallback(Context ctx, network::ConnPtr conn, std::span<const std::byte> read, Error err) {
  if (!has_fallback_) return Error::Annotated(err.Text() + ": fallback disabled", err);
  std::vector<network::Buffer> held;
  if (!read.empty()) held.push_back(network::Buffer::Copy(read));
  auto replay = std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
  return Request{Request::Kind::kFallback, std::move(ctx), std::move(replay), nullptr, {}};
}

}  // namespace quorlane::trojan
