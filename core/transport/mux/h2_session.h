// The h2mux session: every inner stream is an HTTP/2 stream (a POST and its
// 200 response), driven by nghttp2 from memory on the connection's
// executor. Windows are given back only as readers take data, so a stream
// whose reader stops holds at most its window.
#pragma once

#include "core/transport/mux/session.h"

namespace quorlane::mux {

SessionPtr NewH2Session(network::ConnPtr conn, bool client, KeepAlive keep_alive);

}  // namespace quorlane::mux
