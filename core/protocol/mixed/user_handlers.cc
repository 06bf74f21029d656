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

void UserHandlers::NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                   adapter::CloseHandlerFunc on_close) {
  Admit(ctx, *conn, metadata);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

network::Task<void> UserHandlers::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                              adapter::CloseHandlerFunc on_close) {
  Admit(ctx, *conn, metadata);
  Error ended = co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
  if (on_close) on_close(std::move(ended));
}

void UserHandlers::AdmitFlow(const Context& ctx, adapter::InboundContext& metadata) const {
  metadata.EditIdentity().inbound = tag_;
  metadata.EditIdentity().inbound_type = type_;
  bool with_user = auth::UserFromContext(ctx) != nullptr;
  if (with_user) metadata.EditIdentity().user = *auth::UserFromContext(ctx);
  std::string prefix = with_user ? "[" + Escape(metadata.Identity().user) + "] " : "";
  if (metadata.destination.IsValid())
    logger_->InfoContext(ctx, prefix, "inbound packet connection to ", Escape(metadata.destination.String()));
  else
    logger_->InfoContext(ctx, prefix, "inbound packet connection");
}

void UserHandlers::NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                         adapter::CloseHandlerFunc on_close) {
  AdmitFlow(ctx, metadata);
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

network::Task<void> UserHandlers::RoutePacket(Context ctx, network::PacketConnPtr conn,
                                              adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) {
  AdmitFlow(ctx, metadata);
  Error ended = co_await router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
  if (on_close) on_close(std::move(ended));
}

}  // namespace quorlane::socks
