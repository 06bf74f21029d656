/*
 * Accepts redirected TCP connections and routes each to the address its client first dialled. Init
 * sets up a TCP listener from the options. For each connection Serve asks RedirectDestination for
 * the original address, then marks the metadata with this inbound's identity and passes the stream
 * to the router. When the address can't be found, the connection is closed and never reaches the
 * router.
 */
#include "core/protocol/redirect/inbound.h"

#include "core/common/network/tcp_conn.h"
#include "core/common/redirect/original_destination.h"
#include "core/common/log/logger.h"

namespace quorlane::redirect {

namespace {

// The original destination of an accepted connection. A connection that
// reached the port without a redirect reports the port itself, and routing
// it would connect the inbound to itself again and again: refused.
Result<network::Socksaddr> RedirectDestination(network::Conn& conn) {
  // The lookup needs the kernel's socket handle, so a connection without a TCP socket underneath
  // is refused.
  network::TcpConn* tcp = conn.Layer().socket;
  if (!tcp) return Error::New("not a TCP connection");
  const network::Socksaddr local = conn.LocalAddr();
  auto destination = GetOriginalDestination(tcp->NativeHandle(), local.Addr().is_v6() && !local.Unmap().Addr().is_v4());
  if (!destination) return destination.error();
  // The local address is unmapped first, or its IPv4-mapped form would differ from the plain IPv4
  // destination and the loop would go unnoticed.
  if (*destination == local.Unmap()) return Error::New("connection was not redirected");
  return destination;
}

}  // namespace

Inbound::Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 option::RedirectInboundOptions options)
    : ListeningInbound("redirect", std::move(tag), std::move(router), std::move(logger)),
      ctx_(ctx),
      options_(std::move(options)) {}

void Inbound::Init() {
  listener::Options o;
  o.context = ctx_;
  o.logger = logger_;
  o.network = {"tcp"};
  o.listen = options_;
  Listen(std::move(o));
}

Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const Context& ctx, adapter::RouterPtr router,
                                                      adapter::LoggerPtr logger, const std::string& tag,
                                                      option::RedirectInboundOptions options) {
  auto inbound = std::make_shared<Inbound>(ctx, std::move(router), std::move(logger), tag, std::move(options));
  inbound->Init();
  return std::shared_ptr<adapter::Inbound>(inbound);
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  auto destination = RedirectDestination(*conn);
  if (!destination) {
    (void)conn->Close();
    logger_->ErrorContext(ctx, "process connection from ", metadata.Identity().source.String(),
                          ": get redirect destination: ", destination.error());
    co_return destination.error();
  }
  // The identity is set before routing, as the metadata is moved into the router's call.
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "redirect";
  metadata.destination = *destination;
  co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

}  // namespace quorlane::redirect
