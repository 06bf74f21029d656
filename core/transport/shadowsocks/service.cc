/*
 * Accepts Shadowsocks streams and datagrams, works out which user's key they were sealed with, and
 * passes them on with that user's position in the context. A stream goes through a none, 2022 or
 * plain AEAD path; the latter two buffer just enough bytes to identify the user, then give those
 * bytes and the connection to a ServerConn that reads the destination. Datagrams are opened here
 * and pushed into the session table, which calls the handler for a session. Each path works on a
 * snapshot of the user list, so an update never disturbs work in progress.
 */
#include "core/transport/shadowsocks/service.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "core/common/network/buffered_conn.h"
#include "core/common/socks/protocol.h"
#include "core/transport/shadowsocks/conn.h"
#include "core/transport/shadowsocks/header2022.h"

namespace quorlane::shadowsocks {
namespace {

// The type itself is the context key. It is private to this file, so other code reaches the value
// through the two functions below.
struct AuthenticatedUser {
  int position;
};

// Reads until `buffer` holds at least `n` bytes.
network::Task<Error> FillTo(network::Conn& conn, network::Buffer& buffer, size_t n) {
  while (buffer.Len() < n) {
    auto got = co_await conn.Read(buffer.FreeSpace());
    if (!got) co_return got.error();
    buffer.Extend(*got);
  }
  co_return Error{};
}

}  // namespace

// Returns a derived context and leaves `ctx` as it was, so one listener context can serve many
// users.
Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<AuthenticatedUser>(std::make_shared<AuthenticatedUser>(AuthenticatedUser{user}));
}

std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<AuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->position;
}

// The flags are computed from `method_`, which works because the class declares it before them.
// `users_` starts as an empty list, not null, so callers can test empty() before the first
// UpdateUsers.
Service::Service(std::string method, std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
                 std::chrono::nanoseconds timeout)
    : method_(std::move(method)),
      none_(method_ == "none"),
      is_2022_(Method::Is2022Name(method_)),
      handler_(std::move(handler)),
      users_(std::make_shared<const Users>()) {
  auto* h = handler_.get();
  sessions_ = std::make_shared<SessionTable>(
      [h](Context ctx, network::PacketConnPtr session, network::Socksaddr source, network::Socksaddr destination) {
        // The close callback holds its own reference to the session, so the session lives until
        // the handler drops the callback, and it is closed whatever the error was.
        h->NewPacketConnectionEx(std::move(ctx), session, std::move(source), std::move(destination),
                                 [session](const Error&) { session->Close(); });
      },
      timeout);
}

Service::~Service() { sessions_->Close(); }

// Builds the whole new list aside and swaps the pointer at the end, so a failure at the third
// password leaves the old users serving. Surplus entries in the longer of the two vectors are
// ignored.
Error Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords) {
  auto next = std::make_shared<Users>();
  for (size_t i = 0; i < users.size() && i < passwords.size(); ++i) {
    if (is_2022_) {
      if (passwords[i].empty()) return Error::New("missing password");
      auto method = Method::NewServer2022(method_, passwords[i]);
      if (!method) return method.error();
      next->push_back({users[i], *method, KeyHash((*method)->Key())});
      continue;
    }
    // The none method has no key, so its password is dropped and cannot cause a refusal.
    auto method = Method::New(method_, none_ ? "" : passwords[i]);
    if (!method) return method.error();
    next->push_back({users[i], std::move(*method)});
  }
  // The lock covers just the pointer swap; readers that already hold the old list keep it alive
  // until they finish.
  std::lock_guard lock(mu_);
  users_ = std::move(next);
  return {};
}

std::shared_ptr<const Service::Users> Service::CurrentUsers() const {
  std::lock_guard lock(mu_);
  return users_;
}

void Service::Close() { sessions_->Close(); }

// Nothing here proves who the client is, so the stream is credited to the first user. With no
// users it is still served, but the context carries no position.
network::Task<Error> Service::ServeNone(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                        adapter::CloseHandlerFunc on_close) {
  auto buffered = network::BufferedConn::From(std::move(conn));
  auto destination = co_await socks::ReadAddress(*buffered);
  if (!destination) co_return Wrap("read request", destination.error());
  auto users = CurrentUsers();
  if (!users->empty()) ctx = ContextWithUser(ctx, users->front().position);
  handler_->NewConnectionEx(std::move(ctx), std::move(buffered), std::move(source), std::move(*destination),
                            std::move(on_close));
  co_return Error{};
}

network::Task<Error> Service::Serve2022(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                        adapter::CloseHandlerFunc on_close) {
  auto users = CurrentUsers();
  if (users->empty()) co_return Error::New("no users");
  // `first` and `matched` point into the snapshot, so `users` has to stay in scope until the
  // handler has been called.
  const Method& first = *users->front().method;
  size_t salt = first.SaltSize();
  size_t identity = server_key_ ? kIdentityHeaderSize : 0;
  network::Buffer held = network::Buffer::Get(network::kStreamBufferSize);
  // Waiting for the full fixed header up front also guarantees that the subtraction in the memmove
  // below cannot go under zero.
  if (Error err = co_await FillTo(*conn, held, salt + identity + kRequestHeaderSize + kTagSize))
    co_return Wrap("read header", err);
  // Without a server key there is no identity header, and the first user is the sole candidate.
  const User* matched = &users->front();
  if (server_key_) {
    std::array<std::byte, kIdentityHeaderSize> hash;
    // The identity header sits right after the salt and yields the key hash that UpdateUsers
    // stored for its user.
    OpenIdentity(*server_key_, server_key_->Key(), held.Bytes().first(salt), held.Data() + salt, hash.data());
    matched = nullptr;
    for (const auto& user : *users)
      if (CRYPTO_memcmp(user.key_hash.data(), hash.data(), hash.size()) == 0) matched = &user;
    if (!matched) co_return Error::New("authentication failed");
    // The stream reader sees salt and header together.
    std::memmove(held.Data() + salt, held.Data() + salt + identity, held.Len() - salt - identity);
    // Removes the gap's worth of bytes from the end: with a 32-byte salt and a 16-byte identity,
    // the header has moved from offset 48 to 32 and the buffer is 16 bytes shorter.
    held.Truncate(held.Len() - identity);
  }
  auto server = std::make_shared<ServerConn>(std::move(conn), matched->method, std::move(held), salts_);
  auto destination = co_await server->ReadRequest();
  // The match is on the error's text, so the wording "bad header" must stay the same here and
  // where ReadRequest produces it.
  if (!destination) {
    // A key that does not open the header is a wrong key.
    if (destination.error().Text() == "bad header") co_return Error::New("authentication failed");
    co_return destination.error();
  }
  // Only an authenticated salt is remembered.
  if (!salts_->Add(server->RequestSalt())) co_return Error::New("replayed salt");
  handler_->NewConnectionEx(ContextWithUser(ctx, matched->position), std::move(server), std::move(source),
                            std::move(*destination), std::move(on_close));
  co_return Error{};
}

network::Task<Error> Service::NewConnection(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                            adapter::CloseHandlerFunc on_close) {
  if (none_) co_return co_await ServeNone(std::move(ctx), std::move(conn), std::move(source), std::move(on_close));
  if (is_2022_) co_return co_await Serve2022(std::move(ctx), std::move(conn), std::move(source), std::move(on_close));
  auto users = CurrentUsers();
  if (users->empty()) co_return Error::New("no users");
  // One salt size fits all users because UpdateUsers builds each of them from the same method
  // name.
  size_t salt = users->front().method->SaltSize();
  network::Buffer held = network::Buffer::Get(network::kStreamBufferSize);
  if (Error err = co_await FillTo(*conn, held, salt + kLengthChunkSize)) co_return Wrap("read header", err);
  // The user is the one whose key opens the first length chunk.
  const User* matched = nullptr;
  AeadCipher trial;
  for (const auto& user : *users) {
    trial.Init(*user.method, held.Bytes().first(salt), false);
    // The trial writes its plaintext here and not over `held`, so the next user, and later the
    // ServerConn, still find the sealed bytes untouched.
    std::byte length[2];
    if (trial.Open(held.Data() + salt, kLengthChunkSize, length)) {
      matched = &user;
      break;
    }
  }
  if (!matched) co_return Error::New("authentication failed");
  // Runs after the trial succeeded, so bytes that no key opens cannot fill the filter.
  if (!salts_->Add(held.Bytes().first(salt))) co_return Error::New("replayed salt");
  auto server = std::make_shared<ServerConn>(std::move(conn), matched->method, std::move(held), salts_);
  auto destination = co_await server->ReadRequest();
  if (!destination) co_return destination.error();
  handler_->NewConnectionEx(ContextWithUser(ctx, matched->position), std::move(server), std::move(source),
                            std::move(*destination), std::move(on_close));
  co_return Error{};
}

// Tries each user's key at most once. Success moves the contents out of `buffer`; failure leaves
// them spoiled, with the error of the last try.
Error Service::NewPacket(const Context& ctx, network::Buffer& buffer, const network::Socksaddr& source,
                         std::shared_ptr<listener::PacketWriter> writer) {
  auto users = CurrentUsers();
  if (users->empty()) return Error::New("no users");
  if (is_2022_) return Error::New("UDP of the 2022 edition is not available in this build");
  // A known client's key is tried first.
  auto session = sessions_->Find(source);
  const Method* known = session ? &session->SessionMethod() : nullptr;
  // Opening advances the start of the buffer, so the offset is noted first for the retries to
  // return to.
  size_t start = buffer.Start();
  // Opening spoils the datagram in place, so with several keys each try
  // starts again from a copy.
  network::Buffer original;
  // A single user gets a single try, so the copy is skipped and `original` is never read.
  if (users->size() > 1) original = network::Buffer::Copy(buffer.Bytes());
  const User* matched = nullptr;
  Result<network::Socksaddr> destination = Error::New("authentication failed");
  bool tried = false;
  auto try_user = [&](const User& user) {
    // False on the first call, when the datagram is still intact; every later call restores it
    // first.
    if (std::exchange(tried, true)) {
      buffer.Reset(start);
      std::memcpy(buffer.Data(), original.Data(), original.Len());
      buffer.Extend(original.Len());
    }
    destination = OpenPacket(*user.method, opener_, buffer);
    if (destination) matched = &user;
  };
  // Methods are compared by pointer, not by key. The second loop skips the known one, so it is not
  // tried twice; if the session's method is no longer in the list, that loop tries everyone.
  for (const auto& user : *users)
    if (!matched && known && user.method.get() == known) try_user(user);
  for (const auto& user : *users)
    if (!matched && user.method.get() != known) try_user(user);
  if (!matched) return destination.error();
  network::Buffer payload = std::move(buffer);
  Context user_ctx = ContextWithUser(ctx, matched->position);
  sessions_->Push(user_ctx, std::move(payload), source, *destination, matched->method, std::move(writer));
  return {};
}

}  // namespace quorlane::shadowsocks
