// The HTTP/1.1 server in front of the upgrade-based transports: accepts on
// a listener (with TLS when configured), reads one request head within
// 15 s and at most 1 MiB, and hands it to the transport's handler, which
// either answers with a status or takes the connection over.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/task_group.h"
#include "core/transport/tls/server.h"
#include "core/transport/v2ray/http1/head.h"

namespace quorlane::v2ray::http1 {

inline constexpr auto kHeadTimeout = std::chrono::seconds(15);
// The first line and blank line of the HTTP/2 connection preface.
inline constexpr std::string_view kPriorKnowledgeHead = "PRI * HTTP/2.0\r\n\r\n";

// One request on one connection. The handler answers with Reply or takes
// the connection with Hijack; a connection not taken is closed after the
// handler returns.
class Exchange {
 public:
  Exchange(network::ConnPtr conn, network::Socksaddr remote) : conn_(std::move(conn)), remote_(remote) {}
  // Writes a status line with `headers` and no body.
  network::Task<Error> Reply(int status, const HeaderList& headers = {});
  // Writes a status line with `headers` and nothing that frames a body:
  // the connection carries a stream after it.
  network::Task<Error> ReplyOpen(int status, const HeaderList& headers);
  // The bytes that arrived behind the request head (taken once).
  std::string TakeBehind() { return std::move(behind_); }
  void SetBehind(std::string behind) { behind_ = std::move(behind); }
  // Takes the connection out of the server; later calls return null.
  network::ConnPtr Hijack();
  const network::Socksaddr& Remote() const { return remote_; }
  bool Hijacked() const { return hijacked_; }
  network::Conn& conn() { return *conn_; }

 private:
  network::ConnPtr conn_;
  network::Socksaddr remote_;
  bool hijacked_ = false;
  std::string behind_;
};

using Handler = std::function<network::Task<void>(Context ctx, const RequestHead& request, Exchange& exchange)>;
// Takes a connection that opened with the HTTP/2 preface; the connection
// delivers the preface and what followed it again.
using PriorKnowledgeHandler =
    std::function<network::Task<void>(Context ctx, network::ConnPtr conn, network::Socksaddr remote)>;

class Server {
 public:
  Server(Context ctx, adapter::LoggerPtr logger, tls::TLSServerConfigPtr tls, Handler handler,
         PriorKnowledgeHandler h2 = nullptr);
  // Serves until Close; returns the closed error then.
  network::Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
  // Closes the listeners and the connections still reading a head.
  Error Close();
  // Serves one connection accepted elsewhere (an inbound's own listener).
  network::Task<void> ServeConn(network::ConnPtr conn, network::Socksaddr remote);

 private:
  void Track(network::Conn* key, std::weak_ptr<network::Conn> conn);
  void Untrack(network::Conn* key);

  Context ctx_;
  adapter::LoggerPtr logger_;
  tls::TLSServerConfigPtr tls_;
  Handler handler_;
  PriorKnowledgeHandler h2_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::acceptor>> listeners_;
  std::unordered_map<network::Conn*, std::weak_ptr<network::Conn>> open_;
  network::TaskGroup tasks_;
};

// The request's source: the peer, its IP replaced by the first entry of
// "X-Forwarded-For" that is an IP address.
network::Socksaddr SourceAddress(const RequestHead& request, const network::Socksaddr& peer);
// A context that is never cancelled and carries only the log ID of `ctx`.
Context DupContext(const Context& ctx);

}  // namespace quorlane::v2ray::http1
