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
#include "core/common/listener/listener.h"
#include "core/transport/shadowsocks/packet.h"
#include "core/transport/shadowsocks/salt_filter.h"
#include "core/transport/shadowsocks/udp_session.h"

namespace quorlane::shadowsocks {

// The position of the user whose key a stream or session carries.
Context ContextWithUser(const Context& ctx, int user);
std::optional<int> UserFromContext(const Context& ctx);

class Service {
 public:
  // `method` is a registered name this server speaks; the users come with
  // UpdateUsers. `timeout`: the idle time of a UDP session.
  Service(std::string method, std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
          std::chrono::nanoseconds timeout);
  ~Service();

  // Replaces the users (positions and passwords at the same index); on a
  // refused password nothing changes. 2022 passwords are base64 keys.
  Error UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords);
  // The 2022 edition with several users: the server's own key, which
  // opens the identity header that names the user.
  void SetServerKey(MethodPtr key) { server_key_ = std::move(key); }

  // Serves one accepted stream. An error means it was not handed on, and
  // the caller closes it.
  network::Task<Error> NewConnection(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                     adapter::CloseHandlerFunc on_close);
  // Takes one datagram from `source`, opened in place; replies go out
  // through `writer`. Runs on the one task that reads the server's socket
  // and never waits.
  Error NewPacket(const Context& ctx, network::Buffer& buffer, const network::Socksaddr& source,
                  std::shared_ptr<listener::PacketWriter> writer);
  // Closes every UDP session.
  void Close();

 private:
  struct User {
    int position;
    MethodPtr method;
    std::array<std::byte, 16> key_hash{};  // 2022: what identity headers carry
  };
  using Users = std::vector<User>;
  std::shared_ptr<const Users> CurrentUsers() const;
  network::Task<Error> ServeNone(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                 adapter::CloseHandlerFunc on_close);

  // The 2022 edition's stream: salt, identity header when several users
  // share the server, fixed header.
  network::Task<Error> Serve2022(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                 adapter::CloseHandlerFunc on_close);

  std::string method_;
  bool none_;
  bool is_2022_;
  MethodPtr server_key_;
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler_;
  mutable std::mutex mu_;
  std::shared_ptr<const Users> users_;
  std::shared_ptr<SaltFilter> salts_ = std::make_shared<SaltFilter>();
  std::shared_ptr<SessionTable> sessions_;
  // Datagrams are opened on the socket's one read task.
  PacketCipher opener_;
};

}  // namespace quorlane::shadowsocks
