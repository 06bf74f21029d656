#include "core/transport/mux/session.h"

#include "core/transport/mux/frame_session.h"
#include "core/transport/mux/h2_session.h"

namespace quorlane::mux {

SessionPtr NewSession(network::ConnPtr conn, Protocol protocol, bool client) {
  if (protocol == Protocol::kH2mux) return NewH2Session(std::move(conn), client);
  return NewFrameSession(std::move(conn), protocol, client);
}

}  // namespace quorlane::mux
