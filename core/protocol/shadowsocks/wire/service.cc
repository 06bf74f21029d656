#include "core/protocol/shadowsocks/wire/service.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "core/common/network/buffered_conn.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/replay.h"
#include "core/common/socks/address.h"
#include "core/protocol/shadowsocks/wire/conn.h"
#include "core/protocol/shadowsocks/wire/header2022.h"

namespace quorlane::shadowsocks {
namespace {

struct AuthenticatedUser {
  int position;
};

// The 2022 edition's sessions are keyed by the client's session ID alone
// (its eight bytes, short enough to stay inside the string), so a
// datagram replayed from another address meets the session's window.
std::string SessionKey2022(uint64_t session) {
  return std::string(reinterpret_cast<const char*>(&session), sizeof session);
}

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

Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<AuthenticatedUser>(std::make_shared<AuthenticatedUser>(AuthenticatedUser{user}));
}

std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<AuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->position;
}

Service::Service(std::string method, std::shared_ptr<adapter::UpstreamHandler> handler,
                 std::chrono::nanoseconds timeout, WallClock clock)
    : method_(std::move(method)),
      clock_(std::move(clock)),
      none_(method_ == "none"),
      is_2022_(Method::Is2022Name(method_)),
      handler_(std::move(handler)),
      users_(std::make_shared<const Users>()) {
  // A session is served on a task of the service's, which holds the
  // handler; the session closes when the handler is done with it.
  auto serve = [](std::shared_ptr<adapter::UpstreamHandler> handler, Context ctx, network::PacketConnPtr session,
                  adapter::FlowEnds ends) -> network::Task<void> {
    (void)co_await handler->NewPacketFlow(std::move(ctx), session, std::move(ends));
    (void)session->Close();
  };
  sessions_ = std::make_shared<SessionTable>(
      [this, serve](Context ctx, network::PacketConnPtr session, network::Socksaddr source,
                    network::Socksaddr destination) {
        auto executor = session->GetExecutor();
        sessions_served_.Spawn(
            executor, serve(handler_, std::move(ctx), session, {std::move(source), std::move(destination), nullptr}),
            [session] { (void)session->Close(); });
      },
      timeout);
}

Service::~Service() { Close(); }

Error Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords) {
  auto next = std::make_shared<Users>();
  for (size_t i = 0; i < users.size() && i < passwords.size(); ++i) {
    if (is_2022_) {
      if (passwords[i].empty()) return Error::New("missing password");
      auto method = Method::NewServer2022(method_, passwords[i], clock_);
      if (!method) return method.error();
      next->push_back({users[i], *method, KeyHash((*method)->Key()), {}});
      if (!server_key_ && !header_opener_) header_opener_ = std::make_unique<PacketHeaderOpener>(*method);
      continue;
    }
    auto method = Method::New(method_, none_ ? "" : passwords[i]);
    if (!method) return method.error();
    next->push_back({users[i], std::move(*method), {}, {}});
  }
  std::lock_guard lock(mu_);
  users_ = std::move(next);
  return {};
}

Error Service::UpdateDestinations(const std::vector<int>& positions, const std::vector<std::string>& keys,
                                  const std::vector<network::Socksaddr>& addresses) {
  auto next = std::make_shared<Users>();
  for (size_t i = 0; i < positions.size() && i < keys.size() && i < addresses.size(); ++i) {
    if (keys[i].empty()) return Error::New("missing password");
    auto key = Method::NewServer2022(method_, keys[i], clock_);
    if (!key) return key.error();
    next->push_back({positions[i], *key, KeyHash((*key)->Key()), addresses[i]});
  }
  std::lock_guard lock(mu_);
  users_ = std::move(next);
  return {};
}

const Service::User* Service::ByKeyHash(const Users& users, std::span<const std::byte> hash) {
  const User* matched = nullptr;
  // Every entry is compared, so the time taken names no position.
  for (const auto& user : users)
    if (CRYPTO_memcmp(user.key_hash.data(), hash.data(), hash.size()) == 0) matched = &user;
  return matched;
}

std::shared_ptr<const Service::Users> Service::CurrentUsers() const {
  std::lock_guard lock(mu_);
  return users_;
}

void Service::Close() {
  sessions_->Close();
  sessions_served_.StopAll();
  if (!network::OnIoThread()) (void)sessions_served_.Wait();
}

network::Task<Result<Service::Accepted>> Service::ServeNone(Context ctx, network::ConnPtr conn) {
  auto buffered = network::BufferedConn::From(std::move(conn));
  auto destination = co_await socks::ReadAddress(*buffered);
  if (!destination) co_return Wrap("read request", destination.error());
  auto users = CurrentUsers();
  if (!users->empty()) ctx = ContextWithUser(ctx, users->front().position);
  co_return Accepted{std::move(ctx), std::move(buffered), std::move(*destination)};
}

network::Task<Result<Service::Accepted>> Service::Serve2022(Context ctx, network::ConnPtr conn) {
  auto users = CurrentUsers();
  if (users->empty()) co_return Error::New("no users");
  const Method& first = *users->front().method;
  size_t salt = first.SaltSize();
  size_t identity = server_key_ ? kIdentityHeaderSize : 0;
  network::Buffer held = network::Buffer::Get(network::kStreamBufferSize);
  if (Error err = co_await FillTo(*conn, held, salt + identity + kRequestHeaderSize + kTagSize))
    co_return Wrap("read header", err);
  const User* matched = &users->front();
  if (server_key_) {
    std::array<std::byte, kIdentityHeaderSize> hash;
    OpenIdentity(*server_key_, server_key_->Key(), held.Bytes().first(salt), held.Data() + salt, hash.data());
    matched = ByKeyHash(*users, hash);
    if (!matched) co_return Error::New("authentication failed");
    // The stream reader sees salt and header together.
    std::memmove(held.Data() + salt, held.Data() + salt + identity, held.Len() - salt - identity);
    held.Truncate(held.Len() - identity);
  }
  auto server = std::make_shared<ServerConn>(std::move(conn), matched->method, std::move(held), salts_);
  auto destination = co_await server->ReadRequest();
  if (!destination) {
    // A key that does not open the header is a wrong key.
    if (destination.error().Text() == "bad header") co_return Error::New("authentication failed");
    co_return destination.error();
  }
  // Only an authenticated salt is remembered.
  if (!salts_->Add(server->RequestSalt())) co_return Error::New("replayed salt");
  co_return Accepted{ContextWithUser(ctx, matched->position), std::move(server), std::move(*destination)};
}

network::Task<Result<Service::Accepted>> Service::ServeRelay(Context ctx, network::ConnPtr conn) {
  auto destinations = CurrentUsers();
  if (destinations->empty()) co_return Error::New("no destinations");
  size_t salt = server_key_->SaltSize();
  network::Buffer held = network::Buffer::Get(network::kStreamBufferSize);
  if (Error err = co_await FillTo(*conn, held, salt + kIdentityHeaderSize)) co_return Wrap("read header", err);
  std::array<std::byte, kIdentityHeaderSize> hash;
  OpenIdentity(*server_key_, server_key_->Key(), held.Bytes().first(salt), held.Data() + salt, hash.data());
  const User* matched = ByKeyHash(*destinations, hash);
  if (!matched) co_return Error::New("authentication failed");
  if (!salts_->Add(held.Bytes().first(salt))) co_return Error::New("replayed salt");
  // The next hop reads the salt followed by whatever came after this
  // hop's identity header: its own identity header or the sealed request.
  std::memmove(held.Data() + salt, held.Data() + salt + kIdentityHeaderSize, held.Len() - salt - kIdentityHeaderSize);
  held.Truncate(held.Len() - kIdentityHeaderSize);
  std::vector<network::Buffer> replay;
  replay.push_back(std::move(held));
  auto relayed = std::make_shared<network::ReplayConn>(std::move(conn), std::move(replay));
  co_return Accepted{ContextWithUser(ctx, matched->position), std::move(relayed), matched->address};
}

network::Task<Result<Service::Accepted>> Service::NewConnection(Context ctx, network::ConnPtr conn) {
  if (relay_) co_return co_await ServeRelay(std::move(ctx), std::move(conn));
  if (none_) co_return co_await ServeNone(std::move(ctx), std::move(conn));
  if (is_2022_) co_return co_await Serve2022(std::move(ctx), std::move(conn));
  auto users = CurrentUsers();
  if (users->empty()) co_return Error::New("no users");
  size_t salt = users->front().method->SaltSize();
  network::Buffer held = network::Buffer::Get(network::kStreamBufferSize);
  if (Error err = co_await FillTo(*conn, held, salt + kLengthChunkSize)) co_return Wrap("read header", err);
  // The user is the one whose key opens the first length chunk.
  const User* matched = nullptr;
  AeadCipher trial;
  for (const auto& user : *users) {
    trial.Init(*user.method, held.Bytes().first(salt), false);
    std::byte length[2];
    if (trial.Open(held.Data() + salt, kLengthChunkSize, length)) {
      matched = &user;
      break;
    }
  }
  if (!matched) co_return Error::New("authentication failed");
  if (!salts_->Add(held.Bytes().first(salt))) co_return Error::New("replayed salt");
  auto server = std::make_shared<ServerConn>(std::move(conn), matched->method, std::move(held), salts_);
  auto destination = co_await server->ReadRequest();
  if (!destination) co_return destination.error();
  co_return Accepted{ContextWithUser(ctx, matched->position), std::move(server), std::move(*destination)};
}

Error Service::NewPacket(const Context& ctx, network::Buffer& buffer, const network::Socksaddr& source,
                         std::shared_ptr<listener::PacketWriter> writer) {
  auto users = CurrentUsers();
  if (users->empty()) return Error::New("no users");
  if (is_2022_) return NewPacket2022(ctx, buffer, source, std::move(writer));
  // A known client's key is tried first.
  auto session = sessions_->Find(source);
  const Method* known = session ? &session->SessionMethod() : nullptr;
  size_t start = buffer.Start();
  // Opening spoils the datagram in place, so with several keys each try
  // starts again from a copy.
  network::Buffer original;
  if (users->size() > 1) original = network::Buffer::Copy(buffer.Bytes());
  const User* matched = nullptr;
  Result<network::Socksaddr> destination = Error::New("authentication failed");
  bool tried = false;
  auto try_user = [&](const User& user) {
    if (std::exchange(tried, true)) {
      buffer.Reset(start);
      std::memcpy(buffer.Data(), original.Data(), original.Len());
      buffer.Extend(original.Len());
    }
    destination = OpenPacket(*user.method, opener_, buffer);
    if (destination) matched = &user;
  };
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

Error Service::NewPacket2022(const Context& ctx, network::Buffer& buffer, const network::Socksaddr& source,
                             std::shared_ptr<listener::PacketWriter> writer) {
  auto users = CurrentUsers();
  const User* matched = &users->front();
  SeparateHeader header;
  size_t skip = 0;
  if (UsesXChaChaPackets(*matched->method)) {
    auto opened = OpenXChaChaPacket(*matched->method, buffer);
    if (!opened) return opened.error();
    header = *opened;
  } else {
    if (buffer.Len() < kSeparateHeaderSize + kTagSize) return Error::New("short packet");
    header = header_opener_->OpenHeader(buffer);
    if (server_key_) {
      if (buffer.Len() < kSeparateHeaderSize + kIdentityHeaderSize + kTagSize) return Error::New("short packet");
      matched = ByKeyHash(*users, header_opener_->OpenIdentity(buffer, header));
      if (!matched) return Error::New("authentication failed");
      skip = kIdentityHeaderSize;
    }
  }
  std::string key = SessionKey2022(header.session);
  auto session = sessions_->FindKey(key);
  Context user_ctx = ContextWithUser(ctx, matched->position);
  if (relay_) {
    RelaySession2022* relay = session ? session->Relay() : nullptr;
    std::unique_ptr<RelaySession2022> fresh;
    if (!relay) relay = (fresh = std::make_unique<RelaySession2022>(*matched->method)).get();
    if (!relay->Forward(buffer, header)) return Error::New("replayed packet");
    sessions_->Push(user_ctx, std::move(buffer), source, matched->address, matched->method, std::move(writer),
                    std::move(key), nullptr, std::move(fresh));
    return {};
  }
  ServerSession2022* state = session ? session->State2022() : nullptr;
  if (state && state->User() != matched->method) return Error::New("authentication failed");
  std::unique_ptr<ServerSession2022> fresh;
  if (!state) state = (fresh = std::make_unique<ServerSession2022>(matched->method, header.session)).get();
  auto destination = state->Open(buffer, header, skip);
  if (!destination) return destination.error();
  sessions_->Push(user_ctx, std::move(buffer), source, *destination, matched->method, std::move(writer), std::move(key),
                  std::move(fresh));
  return {};
}

}  // namespace quorlane::shadowsocks
