/*
 * Sends requests over pooled HTTP/1.1 connections. RoundTrip leases a connection, runs RoundTripOn
 * on that connection's executor and gives the lease back marked reusable or not. RoundTripOn
 * reports whether any response byte came in, and RoundTrip uses this to decide on a second try.
 */
#include "core/dns/transport/http1_client.h"

#include "core/dns/transport/run_on.h"
#include "core/dns/transport/stream.h"

namespace quorlane::dns {

std::string HTTP1RequestHead(const HTTPRequest& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + request.authority + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // A POST with no body still sends "Content-Length: 0", so the server knows where the request
  // ends.
  if (!request.body.empty() || request.method == "POST")
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n";
  return out;
}

HTTP1Client::HTTP1Client(TLSDialFunc dial)
    : dial_(std::move(dial)),
      pool_({ConnPoolMode::kOrdered, 0, [](const ConnPtr& c) { return c != nullptr; },
             [](const ConnPtr& c, const Error&) {
               if (c) (void)c->tls->Close();
             }}) {}

HTTP1Client::~HTTP1Client() { (void)pool_.Close(); }

network::Task<Result<HTTP1Client::ConnPtr>> HTTP1Client::Dial(Context ctx) {
  auto tls = co_await dial_(std::move(ctx));
  if (!tls) co_return tls.error();
  auto out = std::make_shared<Conn>();
  out->tls = std::move(*tls);
  out->stream = std::make_shared<network::BufferedConn>(out->tls);
  co_return out;
}

namespace {

struct Attempt {
  Result<HTTP1Reply> reply = Error::New("no reply");
  bool answered = false;  // some response byte arrived
};

network::Task<Attempt> RoundTripOn(Context ctx, std::shared_ptr<network::BufferedConn> stream,
                                   const HTTPRequest& request) {
  Attempt out;
  QueryBinding binding(ctx, stream);
  // Head and body in one write, so they leave in one TLS record.
  std::string wire = HTTP1RequestHead(request);
  wire.append(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  if (Error err = co_await stream->Write(std::as_bytes(std::span(wire)))) {
    out.reply = err;
    co_return out;
  }
  // Waiting for one byte before parsing separates a connection that gave no answer from one that
  // broke off midway; the byte stays buffered for the parser.
  if (Error err = co_await stream->Fill(1)) {
    out.reply = err;
    co_return out;
  }
  out.answered = true;
  out.reply = co_await ReadHTTP1Response(*stream);
  co_return out;
}

}  // namespace

network::Task<Result<HTTPResponse>> HTTP1Client::RoundTrip(Context ctx, const HTTPRequest& request) {
  for (int attempt = 0;; ++attempt) {
    ConnPool<ConnPtr>::DialFunc dial = [client = this](Context dial_ctx) { return client->Dial(std::move(dial_ctx)); };
    auto lease = co_await pool_.Acquire(ctx, dial);
    if (!lease) co_return lease.error();
    ConnPtr conn = lease->conn;
    auto task = RoundTripOn(ctx, conn->stream, request);
    network::Executor executor = conn->tls->GetExecutor();
    Attempt result = co_await RunOn(std::move(executor), std::move(task));
    if (result.reply) {
      // The reply's framing decides: a body that ran to the end of the stream leaves nothing to
      // reuse.
      pool_.Release(conn, result.reply->reusable);
      co_return std::move(result.reply->response);
    }
    pool_.Release(conn, false);
    // Once the context has ended, its error is reported in place of the I/O error and no retry
    // starts.
    if (Error err = ctx.Err()) co_return err;
    // A reused connection that fails silently on attempt 0 goes round again; on attempt 1 the same
    // failure is returned.
    if (lease->first || result.answered || attempt > 0) co_return result.reply.error();
  }
}

}  // namespace quorlane::dns
