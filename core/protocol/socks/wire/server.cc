/*
 * Runs the server's side of a SOCKS handshake on a buffered connection. Handshake looks at the
 * version byte and passes control to Serve4 or Serve5, which read each message through
 * ReadMessage, check the user and act on the command. A CONNECT ends with the destination in
 * `metadata` and the client's connection wrapped in a ReplyConn, which sends the reply later, when
 * the outbound result is reported. Parsed views point into the read buffer, so whatever is needed
 * from them is used or copied before Consume.
 */
#include "core/protocol/socks/wire/server.h"

#include <array>

#include "core/common/network/conn_memory.h"
#include "core/common/quote.h"
#include "core/protocol/socks/wire/associate.h"
#include "core/protocol/socks/wire/codec.h"

namespace quorlane::socks {
namespace {

using network::Task;

Task<Error> WriteReply4(network::Conn& conn, bool granted, const network::Socksaddr& bound) {
  std::array<std::byte, kMaxReplyLength> reply{};
  const size_t n = PutReply4(reply, granted, bound);
  co_return co_await conn.Write(std::span(reply).first(n));
}

// Parses one message at the front of the read-ahead buffer, reading more
// while it is incomplete; returns the bytes it takes, to be consumed once
// the views into them are no longer needed.
template <typename Message>
Task<Result<size_t>> ReadMessage(network::BufferedConn& conn,
                                 Result<size_t> (*parse)(std::span<const std::byte>, Message&), Message& out) {
  for (;;) {
    // Parsing starts over from the front on each round, since the parsers keep no progress and the
    // buffer has changed after Fill.
    Result<size_t> n = parse(conn.Buffered(), out);
    if (!n || *n != 0) co_return n;
    // Asks for just one byte beyond what is held, as the full length may not be known yet. Asking
    // for more could wait on a client that has finished sending and expects an answer.
    const size_t want = conn.Buffered().size() + 1;
    if (Error e = co_await conn.Fill(want)) co_return e;
  }
}

// A CONNECT stream whose reply waits for the outbound side, or for a sniff
// that needs the client's first bytes.
class ReplyConn final : public network::WrapperConn, public network::HandshakeReporter {
 public:
  // Registering itself as the layer's reporter is what makes the handshake result reach this
  // object.
  ReplyConn(network::ConnPtr upstream, bool v4) : WrapperConn(std::move(upstream)), v4_(v4) { layer_.reporter = this; }

  Task<Error> ReportHandshakeSuccess(network::HandshakePeer outbound) override {
    network::Socksaddr bound(boost::asio::ip::address_v4::any(), 0);
    if (outbound.stream && outbound.stream->LocalAddr().IsIP()) bound = outbound.stream->LocalAddr().Unmap();
    co_return co_await Reply(kReplySucceeded, bound);
  }
  // After a success reply (one sent early, before sniffing) the client
  // can only learn of the failure from a reset.
  Task<Error> ReportHandshakeFailure(Error err) override {
    if (replied_) {
      network::ResetWhenClosed(*upstream_);
      co_return Error{};
    }
    co_return co_await Reply(ReplyCodeFor(err), network::Socksaddr(boost::asio::ip::address_v4::any(), 0));
  }
  bool ClientWaitsForReply() const override { return !replied_; }

 private:
  Task<Error> Reply(uint8_t code, const network::Socksaddr& bound) {
    if (replied_) co_return Error{};
    // Set before the write suspends, so a second report cannot send another reply, and a write
    // that fails still counts as the one reply.
    replied_ = true;
    // SOCKS4 gets only granted or rejected, so the different failure codes from ReplyCodeFor all
    // become a rejection there.
    if (v4_) co_return co_await WriteReply4(*upstream_, code == kReplySucceeded, bound);
    co_return co_await WriteReply5(*upstream_, code, bound);
  }

 private:
  bool v4_;
  bool replied_ = false;
};

// The layer stays in the relayed connection's chain for its whole life, so
// it goes with the connection's other records, off the general heap.
network::ConnPtr NewReplyConn(std::shared_ptr<network::BufferedConn> conn, bool v4) {
  return std::allocate_shared<ReplyConn>(network::ConnAllocator<ReplyConn>{}, std::move(conn), v4);
}

Task<Result<Request>> Serve4(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                             adapter::InboundContext& metadata) {
  Request4 request;
  auto n = co_await ReadMessage(*conn, &ParseRequest4, request);
  if (!n) co_return n.error();
  // The view points into the buffer, and the name is still needed after Consume for the check, the
  // error text and the context.
  const std::string user(request.user);
  conn->Consume(*n);
  const network::Socksaddr unbound(boost::asio::ip::address_v4::any(), 0);
  if (request.command != kCommandConnect) {
    (void)co_await WriteReply4(*conn, false, unbound);
    co_return Error::New("socks4: unsupported command " + std::to_string(request.command));
  }
  // A SOCKS4 request has no password field, so with an authenticator only users whose password is
  // empty can be admitted.
  if (options.authenticator && !options.authenticator->HasEmptyPassword(user)) {
    (void)co_await WriteReply4(*conn, false, unbound);
    co_return Error::New("socks4: authentication failed, username=" + Escape(user));
  }
  metadata.destination = std::move(request.destination);
  co_return StreamRequest(auth::ContextWithUser(ctx, user), NewReplyConn(conn, true));
}

// Goes through greeting, optional login and request in that order, answering each step before
// reading the next, because the client waits for the answer. Every message is consumed before the
// next ReadMessage, which parses from the front of the buffer.
Task<Result<Request>> Serve5(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                             adapter::InboundContext& metadata) {
  Greeting5 greeting;
  auto n = co_await ReadMessage(*conn, &ParseGreeting5, greeting);
  if (!n) co_return n.error();
  conn->Consume(*n);
  // Without users no authentication is selected, whatever the client
  // offers; with users it must offer username/password.
  const uint8_t method = options.authenticator ? kMethodPassword : kMethodNoAuth;
  const bool acceptable = !options.authenticator || greeting.password;
  std::array<std::byte, 2> choice{};
  // A refusal is written as well, so the client receives kMethodNoAcceptable before the handshake
  // ends with an error.
  PutMethodChoice(choice, acceptable ? method : kMethodNoAcceptable);
  if (Error e = co_await conn->Write(choice)) co_return e;
  if (!acceptable) co_return Error::New("socks5: unsupported authentication method");
  if (options.authenticator) {
    PasswordRequest login;
    auto taken = co_await ReadMessage(*conn, &ParsePasswordRequest, login);
    if (!taken) co_return taken.error();
    const std::string user(login.user);
    // Must precede Consume, as `login.password` is still a view into the buffer; only the user
    // name was copied.
    const bool ok = options.authenticator->Verify(user, login.password);
    conn->Consume(*taken);
    std::array<std::byte, 2> status{};
    PutPasswordStatus(status, ok);
    // The status goes out before `ok` is tested, so a rejected client is told of it.
    if (Error e = co_await conn->Write(status)) co_return e;
    if (!ok) co_return Error::New("socks5: authentication failed, username=" + Escape(user));
    ctx = auth::ContextWithUser(ctx, user);
  }
  Request5 request;
  auto length = co_await ReadMessage(*conn, &ParseRequest5, request);
  if (!length) co_return length.error();
  conn->Consume(*length);
  if (request.command == kCommandConnect) {
    metadata.destination = std::move(request.destination);
    co_return StreamRequest(std::move(ctx), NewReplyConn(conn, false));
  }
  // No reply has been written at this point; `request.destination` is the address the client sent
  // with its command, not a target to route to, so it is not put in `metadata` here.
  if (request.command == kCommandUDPAssociate)
    co_return co_await Associate(std::move(ctx), conn, options, metadata, request.destination);
  (void)co_await WriteReply5(*conn, kReplyCommandNotSupported,
                             network::Socksaddr(boost::asio::ip::address_v4::any(), 0));
  co_return Error::New("socks5: unsupported command " + std::to_string(request.command));
}

}  // namespace

Task<Result<Request>> Handshake(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                                adapter::InboundContext& metadata) {
  if (Error e = co_await conn->Fill(1)) co_return e;
  // Only looked at, not consumed: the parsers of both versions expect the version byte at the
  // front.
  const auto version = static_cast<uint8_t>(conn->Buffered()[0]);
  if (version == kVersion4) co_return co_await Serve4(std::move(ctx), conn, options, metadata);
  if (version == kVersion5) co_return co_await Serve5(std::move(ctx), conn, options, metadata);
  co_return Error::New("invalid argument");
}

}  // namespace quorlane::socks
