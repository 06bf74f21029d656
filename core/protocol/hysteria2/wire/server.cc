/*
 * Accepts QUIC connections, authenticates each through an HTTP/3 request and turns its streams and
 * datagrams into handler calls. ServeConnection runs once per connection and creates its Peer. The
 * session's hooks lead to Answer, which checks the password, fixes user and send rate and starts
 * DatagramLoop, and to TakeStream, which declines streams until Answer has marked the peer
 * authenticated. ServeStream then reads one request from its stream, while DatagramLoop sorts
 * messages into flows by session ID. The user table is guarded by mu_, as it may be replaced while
 * connections are served.
 */
#include "core/protocol/hysteria2/wire/server.h"

#include <charconv>

#include "core/common/network/answering_conn.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/replay.h"
#include "core/common/quote.h"
#include "core/protocol/hysteria2/wire/codec.h"
#include "core/protocol/hysteria2/wire/salamander.h"
#include "core/protocol/hysteria2/wire/udp_framing.h"
#include "core/transport/quic/datagram_flow.h"
#include "core/transport/quic/on_executor.h"
#include "core/transport/quic/send_rate.h"

namespace quorlane::hysteria2 {

using network::Task;
namespace http3 = quic::http3;

namespace {

struct AuthenticatedUser {
  int position;
};

// A stream request must be in within this time.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A request with the longest fields it may have.
constexpr size_t kRequestBuffer = 8192;

// The answer to a stream's request.
std::vector<std::byte> Hy2StreamAnswer(bool ok, std::string message) {
  // ParseTCPResponse rejects messages above this limit, so a longer text is cut to keep the answer
  // readable for the client.
  if (message.size() > kMaxMessageLength) message.resize(kMaxMessageLength);
  return EncodeTCPResponse({ok, message}, RandomPadding(64, 512));
}

std::string RequestHeader(const http3::Request& r, std::string_view name) {
  // Names are compared exactly, case included, and the first match wins. A missing header gives an
  // empty string, which ReadAuthRequest takes as an unknown rate.
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<AuthenticatedUser>(std::make_shared<AuthenticatedUser>(AuthenticatedUser{user}));
}

std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<AuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->position;
}

AuthRequest ReadAuthRequest(const http3::Request& request) {
  AuthRequest out;
  if (request.method != "POST" || request.path != kAuthPath || request.authority != kAuthHost) return out;
  out.valid = true;
  out.password = RequestHeader(request, kHeaderAuth);
  std::string rx = RequestHeader(request, kHeaderCCRX);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(rx.data(), rx.data() + rx.size(), v);
  // The whole value must be a number that fits: "1000" gives 1000, while "auto", "1000x" or an
  // overflowing number leave client_rx at 0, and ServerSendRate then returns 0.
  if (ec == std::errc() && p == rx.data() + rx.size()) out.client_rx = v;
  return out;
}

uint64_t ServerSendRate(const ServerConfig& config, uint64_t client_rx) {
  if (config.ignore_client_bandwidth || client_rx == 0) return 0;
  // With send_bps 500 and client_rx 1000 the rate is 500; with send_bps 0 there is no cap and it
  // is 1000.
  return config.send_bps != 0 && config.send_bps < client_rx ? config.send_bps : client_rx;
}

std::string ServerRxHeader(const ServerConfig& config) {
  return config.ignore_client_bandwidth ? "auto" : std::to_string(config.recv_bps);
}

quic::Config QUICConfig(bool salamander) {
  quic::Config c;
  c.idle_timeout = std::chrono::seconds(30);
  // Has to stay below the idle timeout, or a quiet connection would expire between two
  // keep-alives.
  c.keep_alive = std::chrono::seconds(10);
  c.max_streams_bidi = 1024;
  c.stream_window = c.max_stream_window = 8 * 1024 * 1024;
  c.connection_window = c.max_connection_window = 20 * 1024 * 1024;
  c.stream_send_buffer = 4 * 1024 * 1024;
  c.datagrams = true;
  c.datagram_queue = 1024;
  c.congestion = quic::Congestion::kBrutal;
  c.packet_overhead = salamander ? kSalamanderSaltSize : 0;
  return c;
}

// State of one connection. ServeConnection holds it until the connection closes, and ServeStream
// while it handles a request; the hooks and DatagramLoop keep weak references between uses. `ctx`
// and `send_rate` carry meaning only once `authenticated` is true.
struct Server::Peer {
  quic::ConnectionPtr conn;
  http3::SessionPtr h3;
  bool authenticated = false;
  Context ctx;
  uint64_t send_rate = 0;
  std::unordered_map<uint32_t, quic::DatagramFlowPtr> flows;
};

// `ctx` and `logger` are copied into their members and then moved into accepting_. This relies on
// accepting_ being declared after them, since members are initialised in declaration order.
Server::Server(Context ctx, log::ContextLoggerPtr logger, ServerConfig config, std::shared_ptr<ServerHandler> handler)
    : ctx_(ctx),
      logger_(logger),
      config_(std::move(config)),
      handler_(std::move(handler)),
      accepting_(std::move(ctx), std::move(logger)) {
  if (config_.tls.alpn.empty()) config_.tls.alpn = {"h3"};
}

Server::~Server() { (void)Close(); }

void Server::SetTLS(quic::ServerTLS tls) {
  config_.tls = std::move(tls);
  if (config_.tls.alpn.empty()) config_.tls.alpn = {"h3"};
}

void Server::SetUsers(std::unordered_map<std::string, int> users) {
  // Only later lookups see the new table; a peer that has already authenticated keeps the position
  // stored in its context.
  std::lock_guard lock(mu_);
  users_ = std::move(users);
}

std::optional<int> Server::Lookup(const std::string& password) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(password);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

Error Server::Start(network::PacketConnPtr socket) {
  network::PacketConnPtr pc = socket;
  bool obfs = !config_.salamander_password.empty();
  if (obfs) pc = SalamanderPacketConn(std::move(pc), config_.salamander_password);
  // The callback shares ownership of the server, so Start needs a Server that is already held by a
  // shared_ptr.
  auto self = shared_from_this();
  return accepting_.Start(
      pc, QUICConfig(obfs), config_.tls, [self](quic::ConnectionPtr c) { return self->ServeConnection(std::move(c)); },
      0x100);
}

Error Server::Close() { return accepting_.Close(); }

Task<void> Server::ServeConnection(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  auto peer = std::make_shared<Peer>();
  peer->conn = conn;
  // The Peer owns the session through `h3`, and the session is given these hooks. A strong
  // reference in them would close a cycle and keep both alive.
  std::weak_ptr<Peer> weak = peer;
  http3::ServerHooks hooks;
  hooks.handler = [self, weak](http3::Request request) -> Task<http3::Response> {
    auto peer = weak.lock();
    if (!peer) co_return http3::Response{404, {}, {}};
    co_return co_await self->Answer(std::move(peer), std::move(request));
  };
  hooks.taker = [self, weak](quic::StreamPtr stream, std::span<const std::byte> first) {
    auto peer = weak.lock();
    return peer && self->TakeStream(peer, std::move(stream), first);
  };
  auto session = http3::Session::Server(conn, std::move(hooks), 1 << 20);
  if (!session) {
    conn->CloseWithError(0x101, "");
    co_return;
  }
  peer->h3 = *session;
  co_await conn->WaitClosed();
  // Closing a flow may call back into DatagramLoop's lambda, which erases from peer->flows. Moving
  // the map out first keeps that erase from invalidating this loop's iterator.
  auto flows = std::move(peer->flows);
  for (auto& [id, flow] : flows) (void)flow->Close();
  peer->h3.reset();
}

Task<http3::Response> Server::Answer(std::shared_ptr<Peer> peer, http3::Request request) {
  AuthRequest auth = ReadAuthRequest(request);
  if (auth.valid) {
    auto user = Lookup(auth.password);
    if (user) {
      // A repeated valid authentication is answered with 233 again but changes neither user nor
      // rate. It also starts no second DatagramLoop, which would compete with the first for the
      // same datagrams.
      if (!peer->authenticated) {
        peer->authenticated = true;
        peer->ctx = ContextWithUser(ctx_, *user);
        peer->send_rate = ServerSendRate(config_, auth.client_rx);
        quic::HoldSendRate(*peer->conn, peer->send_rate, logger_, ctx_, config_.brutal_debug);
        if (!config_.udp_disabled) accepting_.tasks().Spawn(peer->conn->GetExecutor(), DatagramLoop(peer));
      }
      http3::Response ok;
      ok.status = kStatusAuthOK;
      ok.headers = {{std::string(kHeaderUDP), config_.udp_disabled ? "false" : "true"},
                    {std::string(kHeaderCCRX), ServerRxHeader(config_)},
                    {std::string(kHeaderPadding), RandomPadding(256, 2048)}};
      co_return ok;
    }
    if (logger_) logger_->DebugContext(ctx_, "authentication failed from ", peer->conn->RemoteAddr());
  }
  // A wrong password falls through to here as well and is answered like any other request.
  if (config_.masquerade) co_return co_await config_.masquerade(std::move(request));
  co_return http3::Response{404, {}, {}};
}

bool Server::TakeStream(const std::shared_ptr<Peer>& peer, quic::StreamPtr stream, std::span<const std::byte> first) {
  uint64_t id = 0;
  if (!peer->authenticated || ReadVarint(first, id) == 0 || id != kTCPRequestID) return false;
  // `first` is only a view, while the task goes on after this call returns, so the bytes are
  // copied into it.
  accepting_.tasks().Spawn(stream->GetExecutor(),
                           ServeStream(peer, stream, std::vector<std::byte>(first.begin(), first.end())),
                           [stream] { (void)stream->Close(); });
  return true;
}

Task<void> Server::ServeStream(std::shared_ptr<Peer> peer, quic::StreamPtr stream, std::vector<std::byte> first) {
  auto self = shared_from_this();
  std::vector<network::Buffer> held;
  held.push_back(network::Buffer::Copy(first));
  // The session has already read the opening bytes; ReplayConn puts them back in front so that
  // parsing starts at the request ID.
  auto buffered = network::BufferedConn::From(std::make_shared<network::ReplayConn>(stream, std::move(held)),
                                              kRequestBuffer);
  (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
  std::string address;
  Error err;
  for (;;) {
    // Each pass parses again from the first buffered byte, because the parser keeps no progress.
    auto n = ParseTCPRequest(buffered->Buffered(), address);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n > 0) {
      // Only the request is consumed. Bytes the client sent right behind it stay buffered for
      // whoever reads the connection next.
      buffered->Consume(*n);
      break;
    }
    // A request within the limits takes at most 6168 bytes: three varints of up to 8 bytes, 2048
    // of address and 4096 of padding. The check also keeps Fill from being asked for more than the
    // buffer holds.
    if (buffered->Buffered().size() >= buffered->Size()) {
      err = Error::New("request too long");
      break;
    }
    if (Error e = co_await buffered->Fill(buffered->Buffered().size() + 1)) {
      err = e;
      break;
    }
  }
  (void)stream->SetReadDeadline(network::kNoDeadline);
  network::Socksaddr destination;
  if (!err) {
    auto parsed = network::Socksaddr::Parse(address);
    if (parsed && parsed->IsValid())
      destination = *parsed;
    else
      err = Error::New("bad address " + Escape(address));
  }
  // Parse errors, read errors, the timeout and bad addresses all meet here, so the handler sees
  // only streams with a valid destination.
  if (err) {
    if (logger_) logger_->DebugContext(peer->ctx, "process stream from ", peer->conn->RemoteAddr(), ": ", err);
    auto conn = std::make_shared<network::AnsweringConn>(buffered, Hy2StreamAnswer);
    (void)co_await conn->ReportHandshakeFailure(err);
    co_return;
  }
  auto handler = handler_.lock();
  if (!handler) co_return;
  handler->NewStream(peer->ctx, std::make_shared<network::AnsweringConn>(buffered, Hy2StreamAnswer),
                     peer->conn->RemoteAddr(), destination);
}

Task<void> Server::DatagramLoop(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  std::weak_ptr<Peer> weak = peer;
  quic::ConnectionPtr conn = peer->conn;
  peer.reset();  // the connection's task owns it
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(ctx_);
    if (!d) break;
    auto p = weak.lock();
    if (!p) break;
    auto m = ParseUDPMessage(d->Bytes());
    // A malformed message costs only itself; the loop goes on for the connection's other flows.
    if (!m) continue;
    auto address = network::Socksaddr::Parse(m->address);
    if (!address || !address->IsValid()) continue;
    auto it = p->flows.find(m->session_id);
    if (it != p->flows.end()) {
      it->second->Deliver(m->AsFragment(), *address);
      continue;
    }
    auto flow = std::make_shared<quic::DatagramFlow>(
        conn, m->session_id, UDPFraming(),
        [weak](uint32_t id) {
          if (auto p = weak.lock()) p->flows.erase(id);
        },
        config_.udp_timeout);
    auto handler = handler_.lock();
    if (!handler) break;
    // Registered before the handler gets the flow: if the handler closes it at once, the close
    // callback must find the entry to erase. The first message is also delivered beforehand, so it
    // is not lost.
    p->flows.emplace(m->session_id, flow);
    flow->Deliver(m->AsFragment(), *address);
    handler->NewPacketFlow(p->ctx, flow, conn->RemoteAddr(), *address);
  }
}

}  // namespace quorlane::hysteria2
