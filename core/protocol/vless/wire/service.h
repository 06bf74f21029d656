// The VLESS server: reads a request, looks up its user by ID and checks
// the flow it asks for against the user's, and leaves the stream or UDP
// flow to its caller with the user's number in the context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/buffer.h"
#include "core/common/network/conn.h"
#include "core/protocol/vless/wire/codec.h"

namespace quorlane::vless {

// The number of the user a request's ID matched, carried in the stream's
// context; none when nothing was authenticated.
Context ContextWithUser(const Context& ctx, int user);
std::optional<int> UserFromContext(const Context& ctx);

// What a VLESS handshake leaves to its caller.
struct Accepted {
  enum class Kind {
    kStream,  // route `stream` to `destination`
    kVision,  // the Vision flow: `raw` carries frames, `held` read past the header
    kPacket,  // route `packets`, all to and from `destination`
  };
  Kind kind = Kind::kStream;
  // The Mux command: the stream (or the Vision flow's) carries a Mux.Cool
  // session.
  bool mux = false;
  Context ctx;  // with the user's number
  network::ConnPtr stream;
  network::PacketConnPtr packets;
  network::ConnPtr raw;
  std::vector<std::byte> held;
  Uuid user{};
  network::Socksaddr destination;
};

class Service {
 public:
  // Users by number, with their "uuid" texts and flows; of two users with
  // one ID the later is the one requests are attributed to.
  void UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);

  // Whether the Vision layer can run over a connection: its cause when not.
  using VisionCheck = std::function<Error(const network::Conn&)>;
  // Reads and checks one request. The errors are the refusals, in the
  // order tested: "unknown UUID: ID", "xtls-rprx-vision flow does not
  // support UDP", "flow mismatch: expected F, but got G", "unknown flow:
  // F", "initialize vision: CAUSE", "unknown command: N"; or the reader's own.
  network::Task<Result<Accepted>> Handshake(Context ctx, network::ConnPtr conn, const VisionCheck& vision) const;

 private:
  struct User {
    int number;
    std::string flow;
  };
  std::map<Uuid, User> users_;
};

}  // namespace quorlane::vless
