// The Shadowsocks server of the "none" and AEAD methods: finds the user
// whose key opens a stream or datagram, refuses replayed salts, and hands
// each stream and each UDP session to a handler, with the user's position
// in the context.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/upstream.h"
#include "core/common/context.h"
#include "core/common/network/task_group.h"
#include "core/protocol/shadowsocks/wire/packet.h"
#include "core/protocol/shadowsocks/wire/packet2022.h"
#include "core/protocol/shadowsocks/wire/salt_filter.h"
#include "core/protocol/shadowsocks/wire/udp_session.h"
#include "core/transport/listener/listener.h"

namespace quorlane::shadowsocks {

// The position of the user whose key a stream or session carries.
Context ContextWithUser(const Context& ctx, int user);
std::optional<int> UserFromContext(const Context& ctx);

class Service {
 public:
  // `method` is a registered name this server speaks; the users come with
  // UpdateUsers. `timeout`: the idle time of a UDP session; `clock`: what
  // the 2022 edition's timestamps are checked against.
  Service(std::string method, std::shared_ptr<adapter::UpstreamHandler> handler, std::chrono::nanoseconds timeout,
          WallClock clock = {});
  ~Service();

  // Replaces the users (positions and passwords at the same index); on a
  // refused password nothing changes. 2022 passwords are base64 keys.
  Error UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords);
  // The 2022 edition with several users: the server's own key, which
  // opens the identity header that names the user.
  void SetServerKey(MethodPtr key) {
    header_opener_ = std::make_unique<PacketHeaderOpener>(key);
    server_key_ = std::move(key);
  }
  // Makes this a 2022 relay under its own key: each client goes on,
  // still sealed, to the destination its identity header names.
  void SetRelayKey(MethodPtr key) {
    header_opener_ = std::make_unique<PacketHeaderOpener>(key);
    server_key_ = std::move(key);
    relay_ = true;
  }
  // Replaces a relay's destinations (positions, base64 keys and addresses
  // at the same index); on a refused key nothing changes.
  Error UpdateDestinations(const std::vector<int>& positions, const std::vector<std::string>& keys,
                           const std::vector<network::Socksaddr>& addresses);

  // A stream whose handshake the service accepted: the opened stream, the
  // destination it asks for, and its user in `ctx`.
  struct Accepted {
    Context ctx;
    network::ConnPtr stream;
    network::Socksaddr destination;
  };
  // Reads the handshake of one accepted stream; the caller routes what it
  // returns. An error means nothing was accepted, and the caller closes
  // the stream.
  network::Task<Result<Accepted>> NewConnection(Context ctx, network::ConnPtr conn);
  // Takes one datagram from `source`, opened in place; replies go out
  // through `writer`. Runs on the one task that reads the server's socket
  // and never waits.
  Error NewPacket(const Context& ctx, network::Buffer& buffer, const network::Socksaddr& source,
                  std::shared_ptr<listener::PacketWriter> writer);
  // Closes every UDP session and, off the I/O threads, waits until the
  // handler is done with them.
  void Close();

 private:
  struct User {
    int position;
    MethodPtr method;
    std::array<std::byte, 16> key_hash{};  // 2022: what identity headers carry
    network::Socksaddr address;            // a relay's destination server
  };
  using Users = std::vector<User>;
  std::shared_ptr<const Users> CurrentUsers() const;
  network::Task<Result<Accepted>> ServeNone(Context ctx, network::ConnPtr conn);

  // The 2022 edition's stream: salt, identity header when several users
  // share the server, fixed header.
  network::Task<Result<Accepted>> Serve2022(Context ctx, network::ConnPtr conn);

  // A relay's stream: salt and identity header, then the rest untouched.
  network::Task<Result<Accepted>> ServeRelay(Context ctx, network::ConnPtr conn);
  // A datagram of the 2022 edition.
  Error NewPacket2022(const Context& ctx, network::Buffer& buffer, const network::Socksaddr& source,
                      std::shared_ptr<listener::PacketWriter> writer);
  // The user or destination whose key hash `hash` is, or null.
  static const User* ByKeyHash(const Users& users, std::span<const std::byte> hash);

  std::string method_;
  WallClock clock_;
  bool none_;
  bool relay_ = false;
  bool is_2022_;
  MethodPtr server_key_;
  std::shared_ptr<adapter::UpstreamHandler> handler_;
  // The UDP sessions handed to the handler, each to its end.
  network::TaskGroup sessions_served_;
  mutable std::mutex mu_;
  std::shared_ptr<const Users> users_;
  std::shared_ptr<SaltFilter> salts_ = std::make_shared<SaltFilter>();
  std::shared_ptr<SessionTable> sessions_;
  // Datagrams are opened on the socket's one read task.
  PacketCipher opener_;
  // The 2022 edition's separate headers: under the server's or relay's
  // key, or the one user's (set before the listener starts).
  std::unique_ptr<PacketHeaderOpener> header_opener_;
};

}  // namespace quorlane::shadowsocks
