// The naive inbound's HTTP/3 side: a QUIC endpoint on the inbound's UDP
// socket with the TLS layer's certificate, an HTTP/3 session per
// connection, and every CONNECT stream served as a tunnel through the
// inbound's own checks and routing.
#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/protocol/naive/inbound.h"
#include "core/protocol/naive/quic/congestion.h"
#include "core/protocol/naive/wire/padding.h"
#include "core/transport/quic/accepting_endpoint.h"
#include "core/transport/quic/http3/session.h"
#include "core/transport/quic/server_tls.h"

namespace quorlane::naive {

namespace http3 = quic::http3;
using network::Task;

namespace {

// Request bodies of anything but a tunnel are not wanted.
constexpr size_t kNaiveMaxBody = 64 * 1024;

// Compares names exactly, so callers pass them in lowercase, the form HTTP/3 requires on the wire.
// The first match wins and an absent header gives an empty view. The view points into the request,
// which must outlive it.
std::string_view NaiveH3Header(const http3::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// The endpoint and its connections; the inbound holds it as its HTTP/3
// side and closes it first.
class NaiveHTTP3Server final : public HTTP3Server {
 public:
  // ctx_ is declared before accepting_, so it is copied from the parameter before the parameter is
  // moved from.
  NaiveHTTP3Server(Context ctx, adapter::LoggerPtr logger, std::shared_ptr<Inbound> inbound)
      : ctx_(ctx), accepting_(std::move(ctx), std::move(logger), "http3 server closed"), inbound_(std::move(inbound)) {}

  // The callback captures its own copies of the inbound and the context instead of this, so a
  // connection's task does not reach back into the server object.
  Error Start(network::PacketConnPtr socket, quic::Config config, quic::ServerTLS tls) {
    auto inbound = inbound_;
    Context ctx = ctx_;
    return accepting_.Start(
        std::move(socket), config, std::move(tls),
        [inbound, ctx](quic::ConnectionPtr conn) { return ServeConnection(inbound, ctx, std::move(conn)); },
        kH3NoError);
  }
  Error Close() override { return accepting_.Close(); }

 private:
  static constexpr uint64_t kH3NoError = 0x100;

  // Runs for the whole life of one connection. The parameters are taken by value because the
  // coroutine suspends and needs them in its own frame.
  static Task<void> ServeConnection(std::shared_ptr<Inbound> inbound, Context base, quic::ConnectionPtr conn) {
    Context ctx = log::ContextWithNewID(base);
    http3::ServerHooks hooks;
    // Answers requests that are not tunnels with a status alone. They still pass through Admit, so
    // that the reason for a refusal is logged; one that passes the checks gets 400 as well.
    hooks.handler = [inbound, ctx, peer = conn->RemoteAddr()](http3::Request request) -> Task<http3::Response> {
      // The fields are views into the request, a coroutine parameter that lives until the handler
      // ends.
      const RequestFields fields{request.method, NaiveH3Header(request, "padding"),
                                 NaiveH3Header(request, "proxy-authorization")};
      auto admission = inbound->Admit(log::ContextWithNewID(ctx), peer, fields);
      http3::Response response;
      response.status = admission.refusal ? admission.refusal->status : 400;
      co_return response;
    };
    // Serves one CONNECT stream in order: checks, answer, addresses, routing. The request stays in
    // this frame throughout, so the header views taken from it remain valid.
    hooks.tunnel = [inbound, ctx](http3::Request request, http3::TunnelPtr tunnel) -> Task<void> {
      // Named locals only: GCC 12 mishandles braced temporaries in a
      // coroutine's calls.
      Context c = log::ContextWithNewID(ctx);
      network::Socksaddr peer = tunnel->RemoteAddr();
      const RequestFields fields{request.method, NaiveH3Header(request, "padding"),
                                 NaiveH3Header(request, "proxy-authorization")};
      auto admission = inbound->Admit(c, peer, fields);
      http3::Headers answer;
      if (admission.refusal) {
        (void)tunnel->Respond(admission.refusal->status, answer);
        co_return;
      }
      // The answer carries padding of random length, so that its size varies from tunnel to
      // tunnel.
      answer.emplace_back("padding", GeneratePaddingHeader());
      // A true Error is a failure: when the 200 can't be sent, nothing is routed.
      if (Error err = tunnel->Respond(200, answer)) co_return;
      // SourceAddress reads an HTTP/1.1 request head, so one is built with just the forwarding
      // headers, under their HTTP/1.1 spelling.
      v2ray::http1::RequestHead head;
      for (const auto& [k, v] : request.headers)
        if (k == "x-forwarded-for") head.headers.emplace_back("X-Forwarded-For", v);
      Inbound::Tunnel routed;
      // No Host value is passed here: when "-connect-authority" is empty the authority decides,
      // and when both are empty the destination is an empty address.
      routed.destination = TunnelDestination(NaiveH3Header(request, "-connect-authority"), request.authority, {});
      routed.source = v2ray::http1::SourceAddress(head, peer);
      routed.user = std::move(admission.user);
      routed.stream = std::move(tunnel);
      co_await inbound->RouteTunnel(std::move(c), std::move(routed), true);
    };
    auto session = http3::Session::Server(conn, std::move(hooks), kNaiveMaxBody);
    if (!session) {
      // 0x100 + 1 is 0x101, the general protocol error of HTTP/3.
      conn->CloseWithError(kH3NoError + 1, "");
      co_return;
    }
    // Waiting here keeps the session alive as long as its connection; returning earlier would drop
    // it while tunnels still run.
    co_await conn->WaitClosed();
    (*session)->Close();
  }

  Context ctx_;
  quic::AcceptingEndpoint accepting_;
  std::shared_ptr<Inbound> inbound_;
};

}  // namespace

Result<std::unique_ptr<HTTP3Server>> ListenHTTP3(Context ctx, adapter::LoggerPtr logger,
                                                 std::shared_ptr<listener::Listener> listener,
                                                 std::shared_ptr<Inbound> inbound, tls::TLSServerConfigPtr tls,
                                                 const option::NaiveInboundOptions& options) {
  // QUIC has no mode without TLS, so a plain inbound can't offer HTTP/3.
  if (!tls) return Error::New("TLS is required for QUIC server");
  auto server_tls = quic::ServerTLSFrom(tls);
  if (!server_tls) return server_tls.error();
  // Replaces whatever protocols the TLS options name, since this socket speaks HTTP/3 alone.
  server_tls->alpn = {"h3"};
  server_tls->early_data = true;
  auto socket = listener->ListenUDP();
  if (!socket) return socket.error();
  auto congestion = CongestionFor(options.quic_congestion_control);
  if (!congestion) return congestion.error();
  quic::Config config;
  // 2^60 is the largest stream count QUIC permits, so a long-lived connection does not run out of
  // tunnels.
  config.max_streams_bidi = kMaxIncomingStreams;
  config.congestion = *congestion;
  auto server = std::make_unique<NaiveHTTP3Server>(std::move(ctx), std::move(logger), std::move(inbound));
  if (Error err = server->Start(*socket, config, std::move(*server_tls))) return err;
  return std::unique_ptr<HTTP3Server>(std::move(server));
}

}  // namespace quorlane::naive
