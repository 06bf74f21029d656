/*
 * Chooses the session implementation and the default keep-alive for a protocol.
 */
#include "core/transport/mux/session.h"

#include "core/transport/mux/frame_session.h"
#include "core/transport/mux/h2_session.h"

namespace quorlane::mux {

KeepAlive DefaultKeepAlive(Protocol protocol) {
  using std::chrono::seconds;
  // smux allows three intervals of silence (30 s / 10 s), the other protocols two (60 s / 30 s).
  if (protocol == Protocol::kSmux) return {seconds(10), seconds(30)};
  return {seconds(30), seconds(60)};
}

SessionPtr NewSession(network::ConnPtr conn, Protocol protocol, bool client) {
  return NewSession(std::move(conn), protocol, client, DefaultKeepAlive(protocol));
}

SessionPtr NewSession(network::ConnPtr conn, Protocol protocol, bool client, KeepAlive keep_alive) {
  // The frame session serves the remaining protocols, so it is told which one to speak.
  if (protocol == Protocol::kH2mux) return NewH2Session(std::move(conn), client, keep_alive);
  return NewFrameSession(std::move(conn), protocol, client, keep_alive);
}

}  // namespace quorlane::mux
