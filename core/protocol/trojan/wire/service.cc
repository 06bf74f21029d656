#include "core/protocol/trojan/wire/service.h"

#include "core/common/network/replay.h"

namespace quorlane::trojan {
namespace {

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

Error Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords) {
  std::map<int, KeyBytes> user_map;
  std::map<KeyBytes, int> key_map;
  for (size_t i = 0; i < users.size() && i < passwords.size(); ++i) {
    if (user_map.contains(users[i])) return ErrUserExists();
    KeyBytes key = Key(passwords[i]);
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

network::Task<Error> Service::NewConnection(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                            adapter::CloseHandlerFunc on_close) {
  // The key comes in one read; a client that splits it is not Trojan.
  KeyBytes key;
  auto n = co_await conn->Read(key);
  if (!n) co_return n.error();
  std::span<const std::byte> read(key.data(), *n);
  if (*n < kKeyLength)
    co_return co_await Fallback(ctx, conn, read, source, Error::New("bad request size"), std::move(on_close));
  auto user = keys_.find(key);
  if (user == keys_.end())
    co_return co_await Fallback(ctx, conn, read, source, Error::New("bad request"), std::move(on_close));
  Context user_ctx = ContextWithUser(ctx, user->second);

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
      handler_->NewConnectionEx(std::move(user_ctx), std::move(buffered), std::move(source), std::move(*destination),
                                std::move(on_close));
      co_return Error{};
    case kCommandUDP:
      handler_->NewPacketConnectionEx(std::move(user_ctx), std::make_shared<PacketConn>(std::move(buffered)),
                                      std::move(source), std::move(*destination), std::move(on_close));
      co_return Error{};
    default:
      co_return Error::New("trojan-go multiplex is not available in this build");
  }
}

network::Task<Error> Service::Fallback(Context ctx, network::ConnPtr conn, std::span<const std::byte> read,
                                       network::Socksaddr source, Error err, adapter::CloseHandlerFunc on_close) {
  if (!fallback_) co_return Error::Annotated(err.Text() + ": fallback disabled", err);
  std::vector<network::Buffer> held;
  if (!read.empty()) held.push_back(network::Buffer::Copy(read));
  auto replay = std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
  fallback_->NewConnectionEx(std::move(ctx), std::move(replay), std::move(source), network::Socksaddr{},
                             std::move(on_close));
  co_return Error{};
}

}  // namespace quorlane::trojan
