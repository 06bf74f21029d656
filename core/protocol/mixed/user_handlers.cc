/*
 * Last step between the proxy servers and the router: metadata gets the inbound's tag, type and
 * the authenticated user, one line is logged, and the router's result is returned to the session.
 * Both admit functions work on references, so they must run before ctx and metadata are moved into
 * the router call.
 */
#include "core/protocol/mixed/user_handlers.h"

#include "core/common/network/conn.h"
#include "core/common/quote.h"
#include "core/transport/auth/authenticator.h"

namespace quorlane::socks {

void UserHandlers::Admit(const Context& ctx, network::Conn& conn, adapter::InboundContext& metadata) const {
  // The handshake is over: the relay's own idle rules apply from here.
  (void)conn.SetDeadline(network::kNoDeadline);
  metadata.EditIdentity().inbound = tag_;
  metadata.EditIdentity().inbound_type = type_;
  // Without a user in the context, the identity keeps the user it arrived with.
  if (auto user = auth::UserFromContext(ctx)) metadata.EditIdentity().user = *user;
  // The escaped texts are built only when the line is written somewhere.
  if (logger_->Wants(log::kLevelInfo)) {
    if (auth::UserFromContext(ctx))
      logger_->InfoContext(ctx, "[", Escape(metadata.Identity().user), "] inbound connection to ",
                           Escape(metadata.destination.String()));
    else
      logger_->InfoContext(ctx, "inbound connection to ", Escape(metadata.destination.String()));
  }
}

network::Task<Error> UserHandlers::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  Admit(ctx, *conn, metadata);
  return router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

// Unlike Admit, this lifts no deadline: it is not given the connection at all.
void UserHandlers::AdmitFlow(const Context& ctx, adapter::InboundContext& metadata) const {
  metadata.EditIdentity().inbound = tag_;
  metadata.EditIdentity().inbound_type = type_;
  bool with_user = auth::UserFromContext(ctx) != nullptr;
  if (with_user) metadata.EditIdentity().user = *auth::UserFromContext(ctx);
  std::string prefix = with_user ? "[" + Escape(metadata.Identity().user) + "] " : "";
  // A UDP association may reach this point without a single destination, as its datagrams can each
  // name their own; the line then omits the address.
  if (metadata.destination.IsValid())
    logger_->InfoContext(ctx, prefix, "inbound packet connection to ", Escape(metadata.destination.String()));
  else
    logger_->InfoContext(ctx, prefix, "inbound packet connection");
}

network::Task<Error> UserHandlers::NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                                 adapter::InboundContext metadata) {
  AdmitFlow(ctx, metadata);
  return router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
}

}  // namespace quorlane::socks
