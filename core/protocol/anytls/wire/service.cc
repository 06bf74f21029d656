/*
 * Checks a client's password hash against a table, then runs a session over the same connection
 * and turns each stream the client opens into a task for the caller's spawner. A task reads the
 * destination from the stream's first bytes and passes the stream to the handler inside a wrapper,
 * which sends the outcome of the handler's dial back through the session. The accept loop decides
 * how long all this lasts: once Accept fails, the session is closed.
 */
#include "core/protocol/anytls/wire/service.h"

#include "core/common/network/buffered_conn.h"
#include "core/common/socks/address.h"

namespace quorlane::anytls {

namespace {

// A server stream that tells a client of version 2 whether the routed
// connection could be opened.
class ReportingStream final : public network::WrapperConn, public network::HandshakeReporter {
 public:
  ReportingStream(network::ConnPtr stream, std::shared_ptr<Session> session, uint32_t id)
      : WrapperConn(std::move(stream)), session_(std::move(session)), id_(id) {
    layer_.reporter = this;
  }
  network::Task<Error> ReportHandshakeSuccess(network::HandshakePeer) override {
    session_->ReportOpen(id_, {});
    co_return Error{};
  }
  network::Task<Error> ReportHandshakeFailure(Error err) override {
    // The reason is queued before the stream is closed, so the client can get it ahead of any FIN
    // that the close brings about.
    session_->ReportOpen(id_, err.Text());
    (void)upstream_->Close();
    co_return Error{};
  }

 private:
  std::shared_ptr<Session> session_;
  uint32_t id_;
};

// The key is the raw hash. The length is passed explicitly because a hash can contain zero bytes,
// which would cut short a string built from the pointer alone.
std::string HashKey(std::span<const std::byte> hash) {
  return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

}  // namespace

const Error& ErrUnknownUser() {
  static const Error err = Error::New("unknown user password");
  return err;
}

Result<std::unique_ptr<Service>> Service::New(std::string_view padding_scheme, const std::vector<ServiceUser>& users,
                                              adapter::LoggerPtr logger) {
  auto scheme = PaddingScheme::Parse(padding_scheme);
  if (!scheme) return scheme.error();
  std::unique_ptr<Service> service(new Service(std::move(*scheme), std::move(logger)));
  for (const auto& user : users) service->users_[HashKey(HashPassword(user.password))] = user.name;
  return service;
}

network::Task<Error> Service::Serve(Context ctx, network::ConnPtr conn, network::Socksaddr source, Spawner spawn,
                                    StreamHandler handler, std::chrono::nanoseconds request_timeout) {
  auto buffered = network::BufferedConn::From(std::move(conn));
  std::array<std::byte, kAuthHeaderLength> auth;
  if (Error e = co_await buffered->ReadFull(auth)) co_return Wrap("read authentication", e);
  auto found = users_.find(HashKey(std::span(auth).first(kPasswordHashLength)));
  if (found == users_.end()) co_return Error::Annotated("unknown user password: fallback disabled", ErrUnknownUser());
  std::string user = found->second;
  // Big endian: the bytes 0x01 0x2C announce 1 * 256 + 44 = 300 bytes of padding.
  size_t padding = static_cast<size_t>(auth[kPasswordHashLength]) << 8 | static_cast<size_t>(auth[kPasswordHashLength + 1]);
  std::array<std::byte, 1024> skip;
  // Up to 65535 bytes are dropped through the small array: 2500 bytes take reads of 1024, 1024 and
  // 452. Each must be consumed, or the session would parse padding as frame headers.
  while (padding > 0) {
    size_t n = std::min(padding, skip.size());
    if (Error e = co_await buffered->ReadFull(std::span(skip).first(n))) co_return Wrap("read padding", e);
    padding -= n;
  }
  (void)buffered->SetDeadline(network::kNoDeadline);

  // The session gets the buffered connection because the client's first frames may already sit in
  // its buffer behind the authentication.
  auto session = Session::Server(buffered, scheme_, logger_);
  session->Start();
  for (;;) {
    auto accepted = co_await session->Accept();
    if (!accepted) break;
    mux::StreamPtr stream = std::move(*accepted);
    // A lambda without captures: the task outlives this iteration, and parameters are kept in the
    // coroutine's frame, whereas captures would die with the lambda object.
    auto serve = [](std::shared_ptr<Session> session, mux::StreamPtr stream, Context ctx, network::Socksaddr source,
                    std::string user, StreamHandler handler,
                    std::chrono::nanoseconds timeout) -> network::Task<void> {
      uint32_t id = stream->Id();
      auto reader = network::BufferedConn::From(stream, socks::kMaxAddressLength + 64);
      (void)reader->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
      auto destination = co_await socks::ReadAddress(*reader);
      if (!destination) {
        (void)reader->Close();
        co_return;
      }
      (void)reader->SetReadDeadline(network::kNoDeadline);
      auto routed = std::make_shared<ReportingStream>(std::move(reader), std::move(session), id);
      co_await handler(std::move(ctx), std::move(routed), std::move(source), std::move(*destination), std::move(user));
    };
    // A second reference, taken before the next line moves `stream` into the task, so that the
    // spawner has something to close.
    network::ConnPtr stop = stream;
    spawn(stop, serve(session, std::move(stream), ctx, source, user, handler, request_timeout));
  }
  session->Close();
  co_return Error{};
}

}  // namespace quorlane::anytls
