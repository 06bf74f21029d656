/*
 * Serves Shadowsocks over TCP and UDP in three modes: a single password, a table of users, or a
 * relay to configured destinations. NewInbound picks the mode, checks the method and wraps the
 * router. Init then builds the service that decrypts traffic, and the listener that feeds it. TCP
 * streams go through Serve and RouteStream, while UDP packets enter at NewPacket and come back
 * from the service as sessions in RoutePackets. Both paths call FillUser, which turns the position
 * the service matched into a name from a table that can be swapped while traffic flows.
 */
#include "core/protocol/shadowsocks/inbound.h"

#include <algorithm>

#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/transport/mux/options.h"
#include "core/transport/tls/time_source.h"
#include "core/transport/uot/router.h"

namespace quorlane::shadowsocks {
namespace {

// NewInbound accepts a method from these two lists. "none" is in neither, because it is allowed in
// single-password mode alone.
constexpr std::string_view kAEADMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                             "xchacha20-ietf-poly1305"};
constexpr std::string_view k2022Methods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                             "2022-blake3-chacha20-poly1305"};

bool In(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// The user table starts empty but not null, so FillUser can read it before the first SetUsers.
InboundBase::InboundBase(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                         bool multi)
    : ListeningInbound("shadowsocks", std::move(tag), std::move(router), std::move(logger)),
      ctx_(ctx),
      multi_(multi),
      users_(std::make_shared<const std::vector<option::ShadowsocksUser>>()) {
  OwnRouter();
  DeclareSinks({this, nullptr});
}

network::Task<Error> InboundBase::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  return ServeHandedOver(std::move(ctx), std::move(conn), std::move(metadata));
}

InboundBase::~InboundBase() = default;

// Must run before service() is used or any traffic arrives, since the service is created here and
// not in the constructor.
void InboundBase::Init(std::string method, std::chrono::nanoseconds timeout,
                       const option::ShadowsocksInboundOptions& options) {
  detour_ = options.detour;
  // The service holds plain pointers back: the inbound outlives it. It
  // returns the streams it accepts to the session (Serve); only UDP
  // sessions, which run on the service's tasks, are handed over here.
  auto handler = adapter::NewUpstreamHandler(
      adapter::InboundContext{},
      [](Context, network::ConnPtr conn, adapter::InboundContext) -> network::Task<Error> {
        (void)conn->Close();
        co_return network::ErrInvalidArgument();
      },
      [this](Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata) {
        return RoutePackets(std::move(ctx), std::move(conn), std::move(metadata));
      });
  service_ = std::make_unique<Service>(std::move(method), std::move(handler), timeout, tls::TimeFuncFromContext(ctx_));
  listener::Options listen;
  listen.context = ctx_;
  listen.logger = logger_;
  listen.network = options.network.Build();
  listen.listen = options;
  listen.thread_unsafe_packet_writer = true;
  Listen(std::move(listen));
}

// Relies on Init having run: service_ is used without a null check.
Error InboundBase::StopFeeds() {
  service_->Close();
  return {};
}

// The new table is built outside the lock, which then covers just the pointer swap. Readers that
// copied the old pointer keep the old table alive until they are done with it.
void InboundBase::SetUsers(std::vector<option::ShadowsocksUser> users) {
  auto table = std::make_shared<const std::vector<option::ShadowsocksUser>>(std::move(users));
  std::lock_guard lock(users_mu_);
  users_ = std::move(table);
}

network::Task<Error> InboundBase::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  network::Socksaddr source = metadata.Identity().source;
  // Salt and request header must be in within the deadline; RouteStream
  // lifts it when it hands the stream on.
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
  // On success the result brings its own context, from which FillUser later reads the matched
  // user, so that one and not ctx must go on to RouteStream.
  auto accepted = co_await service_->NewConnection(ctx, conn);
  if (accepted) {
    // The stream's own record: its addresses, then what routing adds.
    adapter::InboundContext routed;
    routed.EditIdentity().source = source;
    routed.destination = std::move(accepted->destination);
    co_return co_await RouteStream(std::move(accepted->ctx), std::move(accepted->stream), std::move(routed));
  }
  const Error& err = accepted.error();
  (void)co_await network::CloseOnHandshakeFailure(*conn, err);
  // A peer that went away or a shutdown is ordinary, so it is logged at debug level; other
  // failures are logged as errors with the source.
  if (network::IsClosedOrCanceled(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
  co_return err;
}

void InboundBase::NewPacket(network::Buffer& buffer, network::Socksaddr source, size_t) {
  // This pointer shares ownership of the listener but points at its writer, so whoever holds the
  // writer keeps the listener alive for sending replies.
  std::shared_ptr<listener::PacketWriter> writer(Listener(), &Listener()->Writer());
  if (Error err = service_->NewPacket(ctx_, buffer, source, std::move(writer)))
    logger_->Error("process packet from ", source, ": ", err);
}

// Names the user in the metadata and builds the log prefix: "[alice] " for a named user, "[3] "
// for an unnamed one at position 3. It returns false when users are expected but the context
// carries none, and callers must then drop the traffic. With a single password it changes nothing
// and the label stays empty.
bool InboundBase::FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& label) const {
  if (!multi_) return true;
  auto user = UserFromContext(ctx);
  if (!user) return false;
  std::shared_ptr<const std::vector<option::ShadowsocksUser>> users;
  {
    // The lock is held just to copy the pointer. The table itself is const and can be read without
    // it.
    std::lock_guard lock(users_mu_);
    users = users_;
  }
  // A user matched under a longer, replaced table is named by position.
  std::string name;
  if (*user >= 0 && static_cast<size_t>(*user) < users->size()) name = (*users)[*user].name;
  if (!name.empty()) metadata.EditIdentity().user = name;
  label = "[" + (name.empty() ? std::to_string(*user) : Escape(name)) + "] ";
  metadata.EditIdentity().inbound_detour = detour_;
  return true;
}

// The last step for a stream. It lifts the handshake deadline first, which would otherwise cut a
// tunnel that is still running. Without a user it closes the connection and returns an error.
network::Task<Error> InboundBase::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  (void)conn->SetDeadline(network::kNoDeadline);
  std::string label;
  if (!FillUser(ctx, metadata, label)) {
    Error err = network::ErrInvalidArgument();
    (void)conn->Close();
    co_return err;
  }
  logger_->InfoContext(ctx, label, "inbound connection to ", Escape(metadata.destination.String()));
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "shadowsocks";
  // The tracker comes after the identity is filled in, since it reads the metadata, and before
  // routing, so that the router gets the tracked connection.
  if (tracker_) conn = tracker_->TrackConnection(std::move(conn), metadata);
  co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

// The UDP counterpart of RouteStream, called by the service through the handler set in Init. Its
// steps keep the same order: user, identity, tracker, router.
network::Task<Error> InboundBase::RoutePackets(Context ctx, network::PacketConnPtr conn,
                                               adapter::InboundContext metadata) {
  // Packets enter the service under the inbound's shared context, so each session gets its own ID
  // here to tell its log lines apart.
  ctx = log::ContextWithNewID(ctx);
  std::string label;
  if (!FillUser(ctx, metadata, label)) {
    (void)conn->Close();
    co_return network::ErrInvalidArgument();
  }
  logger_->InfoContext(ctx, label, "inbound packet connection from ", metadata.Identity().source);
  logger_->InfoContext(ctx, label, "inbound packet connection to ", Escape(metadata.destination.String()));
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "shadowsocks";
  if (tracker_) conn = tracker_->TrackPacketConnection(std::move(conn), metadata);
  co_return co_await router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
}

// The service knows users by position and the table gives the names: with names "a" and "b", a
// match on 1 is logged as "b". The two lists run in parallel, so names[i] belongs to passwords[i].
Error MultiInbound::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& passwords) {
  std::vector<int> positions(names.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int>(i);
  // The service goes first: if it rejects the passwords, the name table stays as it was.
  if (Error err = service().UpdateUsers(positions, passwords)) return err;
  std::vector<option::ShadowsocksUser> table;
  // The password is left empty because this table is read for names alone.
  for (const auto& name : names) table.push_back({name, ""});
  SetUsers(std::move(table));
  return {};
}

// Builds four lists in step, so one index stands for the same destination in each. The position is
// the list's size before the push: 0 for the first, 1 for the second.
Error RelayInbound::SetDestinations(const std::vector<option::ShadowsocksDestination>& destinations) {
  std::vector<int> positions;
  std::vector<std::string> keys;
  std::vector<network::Socksaddr> addresses;
  std::vector<option::ShadowsocksUser> table;
  for (const auto& destination : destinations) {
    positions.push_back(static_cast<int>(positions.size()));
    keys.push_back(destination.password);
    addresses.push_back(network::ServerAddress(destination.server, destination.server_port));
    table.push_back({destination.name, ""});
  }
  // As with users, the names are replaced only after the service has accepted the new keys and
  // addresses.
  if (Error err = service().UpdateDestinations(positions, keys, addresses)) return err;
  SetUsers(std::move(table));
  return {};
}

// Checks the options before it builds anything, then creates one of three kinds of inbound. In
// each, Init comes before service() is touched.
Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::ShadowsocksInboundOptions options) {
  if (!options.users.empty() && !options.destinations.empty())
    return Error::New("users and destinations options must not be combined");
  if (options.managed && (!options.users.empty() || !options.destinations.empty()))
    return Error::New("users and destinations options are not supported in managed servers");
  // A managed server counts as multi-user though it starts with no users; its table is filled
  // later through UpdateUsers.
  const bool multi = !options.users.empty() || options.managed;
  const bool relay = !multi && !options.destinations.empty();
  const std::string& method = options.method;
  // The relay leaves the name to its service, which knows the two AES
  // methods of the 2022 edition only.
  if (relay && method != "2022-blake3-aes-128-gcm" && method != "2022-blake3-aes-256-gcm")
    return Error::New("invalid argument");
  // A relay with "none" was already turned down above, so this exception covers single-password
  // mode alone.
  bool known = In(method, kAEADMethods) || In(method, k2022Methods) || (!multi && method == "none");
  if (!known) return Error::New("unsupported method: " + method);
  // With several users, just the two AES methods of the 2022 edition are accepted.
  if (multi && method == "2022-blake3-chacha20-poly1305") return Error::New("invalid argument");

  // Whole seconds; a time-out under one second counts as none given.
  auto timeout = std::chrono::duration_cast<std::chrono::seconds>(options.udp_timeout.value);
  // The cast truncates: 1900 ms becomes 1 s, while 900 ms becomes 0 and takes the default.
  if (timeout.count() == 0) timeout = listener::kDefaultUDPTimeout;

  const bool is_2022 = shadowsocks::Method::Is2022Name(method);
  // Streams to the UDP-over-TCP names carry flows; with multiplexing, a
  // stream to its name carries a session whose streams may carry flows too.
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  if (options.multiplex) {
    // The multiplex router is put on the outside, so a stream meets it first, then the
    // UDP-over-TCP router, then the real one.
    QL_ASSIGN_OR_RETURN(routing, mux::NewRouterWithOptions(std::move(routing), logger, *options.multiplex));
  }
  if (relay) {
    auto relay_key = Method::NewServer2022(method, options.password, tls::TimeFuncFromContext(ctx));
    if (!relay_key) return relay_key.error();
    auto inbound = std::make_shared<RelayInbound>(ctx, std::move(routing), logger, tag);
    inbound->Init(method, timeout, options);
    inbound->service().SetRelayKey(std::move(*relay_key));
    if (Error err = inbound->SetDestinations(options.destinations)) return err;
    return std::shared_ptr<adapter::Inbound>(std::move(inbound));
  }
  if (multi) {
    auto inbound = std::make_shared<MultiInbound>(ctx, std::move(routing), logger, tag);
    inbound->Init(method, timeout, options);
    // The 2022 methods need a server key besides the users' own; the older AEAD methods take just
    // the users' passwords.
    if (is_2022) {
      auto server_key = Method::NewServer2022(method, options.password, tls::TimeFuncFromContext(ctx));
      if (!server_key) return server_key.error();
      inbound->service().SetServerKey(std::move(*server_key));
    }
    std::vector<std::string> names, passwords;
    for (const auto& user : options.users) {
      names.push_back(user.name);
      passwords.push_back(user.password);
    }
    // A managed server passes two empty lists here.
    if (Error err = inbound->UpdateUsers(names, passwords)) return err;
    return std::shared_ptr<adapter::Inbound>(std::move(inbound));
  }
  if (is_2022) {
    // The key is built only to report a bad password at this point and is then dropped; the
    // service gets the password itself below.
    if (auto key = Method::NewServer2022(method, options.password, tls::TimeFuncFromContext(ctx)); !key)
      return key.error();
  }
  auto inbound = std::make_shared<Inbound>(ctx, std::move(routing), logger, tag);
  inbound->Init(method, timeout, options);
  // The one password is registered at position 0. SetUsers is not called, so the name table stays
  // empty.
  if (Error err = inbound->service().UpdateUsers({0}, {options.password})) return err;
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::shadowsocks
