// The naive inbound's HTTP/3 side: a QUIC endpoint on the inbound's UDP
// socket with the TLS layer's certificate, an HTTP/3 session per
// connection, and every CONNECT stream served as a tunnel through the
// inbound's own checks and routing.
#include <mutex>

#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/protocol/naive/inbound.h"
#include "core/protocol/naive/quic/congestion.h"
#include "core/protocol/naive/wire/padding.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/http3/session.h"

namespace quorlane::naive {

namespace http3 = quic::http3;
using network::Task;

namespace {

// Request bodies of anything but a tunnel are not wanted.
constexpr size_t kNaiveMaxBody = 64 * 1024;

std::string_view NaiveH3Header(const http3::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

class NaiveHTTP3Server final : public HTTP3Server, public std::enable_shared_from_this<NaiveHTTP3Server> {
 public:
  NaiveHTTP3Server(Context ctx, adapter::LoggerPtr logger, std::shared_ptr<Inbound> inbound)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), inbound_(std::move(inbound)) {}

  void Start(quic::EndpointPtr endpoint) {
    endpoint_ = endpoint;
    tasks_.Spawn(endpoint->GetExecutor(), AcceptLoop(endpoint));
  }

  Error Close() override {
    quic::EndpointPtr endpoint;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      endpoint = std::move(endpoint_);
    }
    if (endpoint) (void)endpoint->Close();
    tasks_.StopAll();
    return {};
  }

 private:
  Task<void> AcceptLoop(quic::EndpointPtr endpoint) {
    Error why;
    for (;;) {
      auto conn = co_await endpoint->Accept(ctx_);
      if (!conn) {
        why = conn.error();
        break;
      }
      quic::ConnectionPtr c = *conn;
      tasks_.Spawn(c->GetExecutor(), ServeConnection(c), [c] { c->CloseWithError(0x100, ""); });
    }
    if (!network::IsClosedOrCanceled(why) && !why.Is(quic::ErrApplicationNoError()) &&
        !why.Is(quic::ErrTransportNoError()))
      logger_->Error(Wrap("http3 server closed", why));
  }

  Task<void> ServeConnection(quic::ConnectionPtr conn) {
    // The server ends, and with it its sessions, before the inbound goes.
    auto inbound = inbound_;
    Context ctx = log::ContextWithNewID(ctx_);
    http3::ServerHooks hooks;
    hooks.handler = [inbound, ctx, peer = conn->RemoteAddr()](http3::Request request) -> Task<http3::Response> {
      const RequestFields fields{request.method, NaiveH3Header(request, "padding"),
                                 NaiveH3Header(request, "proxy-authorization")};
      auto admission = inbound->Admit(log::ContextWithNewID(ctx), peer, fields);
      http3::Response response;
      response.status = admission.refusal ? admission.refusal->status : 400;
      co_return response;
    };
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
      answer.emplace_back("padding", GeneratePaddingHeader());
      if (Error err = tunnel->Respond(200, answer)) co_return;
      v2ray::http1::RequestHead head;
      for (const auto& [k, v] : request.headers)
        if (k == "x-forwarded-for") head.headers.emplace_back("X-Forwarded-For", v);
      Inbound::Tunnel routed;
      routed.destination = TunnelDestination(NaiveH3Header(request, "-connect-authority"), request.authority, {});
      routed.source = v2ray::http1::SourceAddress(head, peer);
      routed.user = std::move(admission.user);
      routed.stream = std::move(tunnel);
      co_await inbound->RouteTunnel(std::move(c), std::move(routed), true);
    };
    auto session = http3::Session::Server(conn, std::move(hooks), kNaiveMaxBody);
    if (!session) {
      conn->CloseWithError(0x101, "");
      co_return;
    }
    co_await conn->WaitClosed();
    (*session)->Close();
  }

  Context ctx_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<Inbound> inbound_;
  std::mutex mu_;
  bool closed_ = false;
  quic::EndpointPtr endpoint_;
  network::TaskGroup tasks_;
};

// Closes the server it shares; the inbound holds it as its HTTP/3 side.
class NaiveHTTP3Closer final : public HTTP3Server {
 public:
  explicit NaiveHTTP3Closer(std::shared_ptr<NaiveHTTP3Server> server) : server_(std::move(server)) {}
  Error Close() override { return server_->Close(); }

 private:
  std::shared_ptr<NaiveHTTP3Server> server_;
};

}  // namespace

Result<std::unique_ptr<HTTP3Server>> ListenHTTP3(Context ctx, adapter::LoggerPtr logger,
                                                 std::shared_ptr<listener::Listener> listener,
                                                 std::shared_ptr<Inbound> inbound, tls::TLSServerConfigPtr tls,
                                                 const option::NaiveInboundOptions& options) {
  if (!tls) return Error::New("TLS is required for QUIC server");
  // The certificate is the TLS layer's, taken again whenever it reloads.
  auto creds = quic::ServerCredentials::FromContext([tls]() -> SSL_CTX* {
    auto std_ctx = tls->STDConfig();
    return std_ctx ? *std_ctx : nullptr;
  });
  if (!creds) return creds.error();
  quic::ServerTLS server_tls;
  server_tls.credentials = *creds;
  server_tls.alpn = {"h3"};
  server_tls.early_data = true;
  auto socket = listener->ListenUDP();
  if (!socket) return socket.error();
  auto congestion = CongestionFor(options.quic_congestion_control);
  if (!congestion) return congestion.error();
  quic::Config config;
  config.max_streams_bidi = kMaxIncomingStreams;
  config.congestion = *congestion;
  auto server = std::make_shared<NaiveHTTP3Server>(std::move(ctx), std::move(logger), std::move(inbound));
  server->Start(quic::Endpoint::Make(*socket, config, std::move(server_tls)));
  return std::unique_ptr<HTTP3Server>(std::make_unique<NaiveHTTP3Closer>(std::move(server)));
}

}  // namespace quorlane::naive
