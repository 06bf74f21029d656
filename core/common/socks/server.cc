/*
 * Serves one SOCKS client: HandleConnection reads the version byte and passes the connection to
 * the version 4 or version 5 path, which reads the destination and checks the user if an
 * authenticator is set. A CONNECT goes to the handler inside a ReplyConn, and the client hears
 * nothing until the outbound side reports success or failure. A UDP ASSOCIATE is answered at once,
 * then waits for the first datagram to learn a target before the handler gets the flow. Control
 * connection and association are tied so that the end of one ends the other. on_close travels with
 * the hand-over; when an error is returned before that, it is not called here.
 */
#include "core/common/socks/server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "core/common/network/idle.h"
#include "core/common/quote.h"
#include "core/common/network/timeout.h"
#include "core/common/network/udp_conn.h"
#include "core/common/network/replay.h"
#include "core/common/socks/protocol.h"
#include "core/common/socks/udp.h"

namespace quorlane::socks {
namespace {

using network::Task;

std::span<const std::byte> Bytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// The array fits the longest address, and only the part in use is sent: 3 + 7 = 10 bytes for IPv4.
// The third byte keeps its zero, being reserved.
Task<Error> WriteReply5(network::Conn& conn, uint8_t code, const network::Socksaddr& bound) {
  std::array<std::byte, 3 + kMaxAddressLength> reply{};
  reply[0] = std::byte{kVersion5};
  reply[1] = std::byte{code};
  PutAddress(reply.data() + 3, bound);
  co_return co_await conn.Write(std::span(reply).first(3 + AddressLength(bound)));
}

// A CONNECT stream whose reply waits for the outbound side.
class ReplyConn final : public network::WrapperConn, public network::HandshakeReporter {
 public:
  // One class serves both versions; `v4` selects the form of the reply.
  ReplyConn(network::ConnPtr upstream, bool v4) : WrapperConn(std::move(upstream)), v4_(v4) {}

  Task<Error> ReportHandshakeSuccess(network::HandshakePeer outbound) override {
    network::Socksaddr bound(boost::asio::ip::address_v4::any(), 0);
    if (outbound.stream && outbound.stream->LocalAddr().IsIP()) bound = outbound.stream->LocalAddr().Unmap();
    co_return co_await Reply(kReplySucceeded, bound);
  }
  Task<Error> ReportHandshakeFailure(Error err) override {
    co_return co_await Reply(ReplyCodeFor(err), network::Socksaddr(boost::asio::ip::address_v4::any(), 0));
  }

 private:
  Task<Error> Reply(uint8_t code, const network::Socksaddr& bound) {
    if (replied_) co_return Error{};
    // Set before the write is awaited, so a second report that comes while the first is still
    // being sent is dropped too and the client sees one reply.
    replied_ = true;
    if (v4_) {
      // Starts with 0, not 4, followed by the code, port and address. Version 4 gets a single
      // rejection code here, so the more exact code in `code` is lost.
      std::vector<uint8_t> reply{0, code == kReplySucceeded ? kReply4Granted : kReply4Rejected, 0, 0, 0, 0, 0, 0};
      // An IPv6 address does not fit into four bytes; port and address then stay zero.
      if (bound.IsIPv4()) {
        reply[2] = static_cast<uint8_t>(bound.Port() >> 8);
        reply[3] = static_cast<uint8_t>(bound.Port());
        auto ip = bound.Addr().to_v4().to_bytes();
        std::copy(ip.begin(), ip.end(), reply.begin() + 4);
      }
      co_return co_await upstream_->Write(Bytes(reply));
    }
    co_return co_await WriteReply5(*upstream_, code, bound);
  }

  bool v4_;
  bool replied_ = false;
};


// A NUL-terminated field of at most 255 bytes.
Task<Result<std::string>> ReadCString(network::BufferedConn& conn) {
  std::string out;
  for (;;) {
    auto b = co_await conn.ReadByte();
    if (!b) co_return b.error();
    if (*b == 0) co_return out;
    // Tested after the NUL, so a field of exactly 255 bytes passes and the 256th byte fails unless
    // it is the NUL. This also bounds how much an endless field can make the server store.
    if (out.size() >= 255) co_return Error::New("socks4: request field too long");
    out.push_back(static_cast<char>(*b));
  }
}

// Reads the complete request before it judges the command or the user, so a refusal is written
// only after the client has said everything. `options` and `handler` are references and must
// outlive the coroutine.
Task<Error> Serve4(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                   adapter::UpstreamHandlerAdapterEx& handler, network::Socksaddr source,
                   adapter::CloseHandlerFunc on_close) {
  // The version byte is already read: command, port, address.
  std::array<std::byte, 7> head{};
  if (Error e = co_await conn->ReadFull(head)) co_return e;
  auto command = static_cast<uint8_t>(head[0]);
  uint16_t port = static_cast<uint16_t>(static_cast<unsigned>(head[1]) << 8 | static_cast<unsigned>(head[2]));
  boost::asio::ip::address_v4::bytes_type ip{static_cast<unsigned char>(head[3]), static_cast<unsigned char>(head[4]),
                                             static_cast<unsigned char>(head[5]), static_cast<unsigned char>(head[6])};
  auto user = co_await ReadCString(*conn);
  if (!user) co_return user.error();
  network::Socksaddr destination(boost::asio::ip::address_v4(ip), port);
  // 0.0.0.x with x other than 0 announces a name after the user ID.
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    auto name = co_await ReadCString(*conn);
    if (!name) co_return name.error();
    if (name->empty()) co_return Error::New("socks4: empty domain name");
    destination = network::Socksaddr::FromHost(*name, port);
  }
  // The result of the write is dropped, because the caller returns the reason for the refusal
  // either way. The capture by reference holds since each call is awaited on the spot.
  auto reject = [&]() -> Task<void> {
    std::vector<uint8_t> reply{0, kReply4Rejected, 0, 0, 0, 0, 0, 0};
    co_await conn->Write(Bytes(reply));
  };
  if (command != kCommandConnect) {
    co_await reject();
    co_return Error::New("socks4: unsupported command " + std::to_string(command));
  }
  // A version 4 request carries no password, so with an authenticator set only a user that
  // HasEmptyPassword accepts gets through.
  if (options.authenticator && !options.authenticator->HasEmptyPassword(*user)) {
    co_await reject();
    // The name is whatever bytes the client sent, so it passes through Escape before it enters the
    // error text.
    co_return Error::New("socks4: authentication failed, username=" + Escape(*user));
  }
  // No reply has gone out at this point. The handler's side must report success or failure on the
  // ReplyConn, or the client is left waiting.
  handler.NewConnectionEx(auth::ContextWithUser(ctx, *user), std::make_shared<ReplyConn>(conn, true), source,
                          destination, std::move(on_close));
  co_return Error{};
}

// Ends when the association's control connection closes (or fails).
Task<void> WaitClosed(network::BufferedConn& conn) {
  std::array<std::byte, 512> sink;
  for (;;) {
    // What arrives is thrown away; the read is there to notice the end of the connection, which
    // comes as a result without a value.
    auto n = co_await conn.Read(sink);
    if (!n) co_return;
  }
}

// The flow of an association: it keeps its own idle time-out (the
// connection manager may shorten it) and ends the association when it
// fires.
class AssociationConn final : public network::WrapperPacketConn, public network::IdleTimeoutConn {
 public:
  AssociationConn(network::PacketConnPtr upstream, std::function<void()> on_idle)
      : WrapperPacketConn(std::move(upstream)), on_idle_(std::move(on_idle)) {}
  // Covers a flow that is dropped without Close.
  ~AssociationConn() override { StopTimer(); }

  Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    auto result = co_await upstream_->ReadPacket(buffer);
    // Only a packet that got through counts as traffic, so repeated failures do not put off the
    // time-out. WritePacket keeps the same rule.
    if (result) Touch();
    co_return result;
  }
  Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override {
    Error err = co_await upstream_->WritePacket(buffer, destination);
    if (!err) Touch();
    co_return err;
  }
  Error Close() override {
    // Stopped before the upstream is closed, so that the timer is not left running for a closed
    // flow.
    StopTimer();
    return upstream_->Close();
  }
  // Reads and writes pass here so that they count as traffic.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  std::chrono::nanoseconds IdleTimeout() const override {
    std::lock_guard lock(mu_);
    return timeout_;
  }
  void SetIdleTimeout(std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu_);
    // The old timer has to be stopped before it is replaced, or it could still end the association
    // at the former limit. The idle time is counted afresh from this call.
    if (timer_) timer_->Stop();
    timeout_ = timeout;
    timer_ = network::IdleTimer::Start(GetExecutor(), network::SystemClock(), timeout, on_idle_);
  }

 private:
  void Touch() {
    std::lock_guard lock(mu_);
    // There is no timer before the first SetIdleTimeout or after Close, and traffic then has
    // nothing to put off.
    if (timer_) timer_->Touch();
  }
  void StopTimer() {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    // Dropped as well as stopped, so a late Touch finds none and a second call, from the
    // destructor after Close, does nothing.
    timer_.reset();
  }

  std::function<void()> on_idle_;
  // Guards timeout_ and timer_. on_idle_ is set in the constructor and not changed, so it needs no
  // lock.
  mutable std::mutex mu_;
  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<network::IdleTimer> timer_;
};

Task<Error> Associate(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                      adapter::UpstreamHandlerAdapterEx& handler, network::Socksaddr source,
                      const network::Socksaddr& requested, adapter::CloseHandlerFunc on_close) {
  // The relay listens on the address the client reached the server at. Port 0 lets the system
  // choose a free one, which the reply then tells the client.
  network::Socksaddr local = conn->LocalAddr().Unmap().WithPort(0);
  auto executor = co_await boost::asio::this_coro::executor;
  // Both branches below overwrite this value, so its text does not reach a caller.
  Result<network::PacketConnPtr> udp = Error::New("unreachable");
  // When listen_udp is set, it supplies the socket in place of a plain one.
  if (options.listen_udp) {
    udp = options.listen_udp(executor, local);
  } else {
    auto plain = network::ListenUdp(executor, local);
    udp = plain ? Result<network::PacketConnPtr>(network::PacketConnPtr(*plain)) : plain.error();
  }
  if (!udp) co_return Wrap("socks5: listen udp", udp.error());
  // The reply carries the socket's port, so the socket must be open first. If the reply cannot be
  // sent, the socket is closed here, as no association exists yet to do it.
  if (Error e = co_await WriteReply5(*conn, kReplySucceeded, (*udp)->LocalAddr().Unmap())) {
    (*udp)->Close();
    co_return Wrap("socks5: write response", e);
  }
  // The handshake is done: from here the UDP time-out governs.
  conn->SetDeadline(network::kNoDeadline);
  network::Socksaddr client = conn->RemoteAddr().Unmap();
  uint16_t client_port = requested.IsIP() && !requested.Addr().is_unspecified() ? requested.Port() : 0;
  auto association = std::make_shared<ServerPacketConn>(*udp, client.Addr(), client_port);
  // The association lasts while the client keeps its TCP connection, also
  // before its first datagram.
  boost::asio::co_spawn(
      executor,
      [](std::shared_ptr<network::BufferedConn> conn, network::PacketConnPtr association) -> Task<void> {
        // The pointers come in as parameters because the coroutine keeps those in its frame.
        // Captures would belong to the temporary lambda, which is gone once this coroutine
        // suspends.
        co_await WaitClosed(*conn);
        association->Close();
      }(conn, association),
      boost::asio::detached);
  network::Buffer first = network::Buffer::Get(network::kLargeBufferSize);
  first.Reset(network::kPacketHeadroom);
  // The handler needs a target for the flow, and only a datagram names one, so the hand-over waits
  // for the first.
  auto destination = co_await network::Timeout(association->ReadPacket(first), options.udp_timeout);
  // There are two layers: the outer value is missing when the wait ran out of time, and the inner
  // one carries the read's own error.
  if (!destination || !*destination) {
    association->Close();
    co_return Wrap("socks5: read first packet", destination ? (*destination).error() : ErrTimeout());
  }
  network::Socksaddr target = **destination;
  std::vector<network::HeldPacket> held;
  // The datagram has been taken off the socket to learn its target. It is kept for replay, or the
  // handler would lose the first packet.
  held.push_back({std::move(first), target});
  // Closing the control connection ends the wait below and tells the
  // client that the association is over.
  std::weak_ptr<network::BufferedConn> control = conn;
  auto end_association = [control] {
    // Held weakly, so that neither the flow nor the close callback prolongs the connection's life;
    // if it is gone, there is nothing left to end.
    if (auto c = control.lock()) c->Close();
  };
  // The idle counting wraps the replay, so the replayed first packet counts as traffic like those
  // after it.
  auto flow = std::make_shared<AssociationConn>(
      std::make_shared<network::ReplayPacketConn>(association, std::move(held)), end_association);
  // Started before the hand-over, so a flow the handler never reads from still times out.
  flow->SetIdleTimeout(options.udp_timeout);
  handler.NewPacketConnectionEx(ctx, flow, source, target,
                                [on_close = std::move(on_close), end_association](Error err) {
                                  // on_close may be empty; the association is ended in either
                                  // case.
                                  if (on_close) on_close(err);
                                  end_association();
                                });
  co_return Error{};
}

// Runs greeting, password check and request strictly in turn, each answer going out before the
// next message is read, because a client may wait for it before it sends more.
Task<Error> Serve5(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                   adapter::UpstreamHandlerAdapterEx& handler, network::Socksaddr source,
                   adapter::CloseHandlerFunc on_close) {
  // The version byte is already read: the method count and the methods.
  if (Error e = co_await conn->Fill(1)) co_return e;
  size_t count = static_cast<uint8_t>(conn->Buffered()[0]);
  // Fill leaves the bytes in the buffer, so the count stays at index 0 and the methods start at
  // index 1. For a count of 3, 4 bytes must be present, and Consume later drops all 4 together.
  if (Error e = co_await conn->Fill(1 + count)) co_return e;
  bool offers_password = false;
  for (size_t i = 0; i < count; ++i) {
    auto m = static_cast<uint8_t>(conn->Buffered()[1 + i]);
    offers_password |= m == kMethodPassword;
  }
  conn->Consume(1 + count);
  // Without users no authentication is selected, whatever the client
  // offers; with users it must offer username/password.
  uint8_t method = options.authenticator ? kMethodPassword : kMethodNoAuth;
  bool acceptable = !options.authenticator || offers_password;
  // The client gets an answer even when nothing it offered will do; the error is returned only
  // after that.
  std::vector<uint8_t> choice{kVersion5, acceptable ? method : kMethodNoAcceptable};
  if (Error e = co_await conn->Write(Bytes(choice))) co_return e;
  if (!acceptable) co_return Error::New("socks5: unsupported authentication method");
  if (options.authenticator) {
    auto version = co_await conn->ReadByte();
    if (!version) co_return version.error();
    if (*version != kPasswordVersion) co_return Error::New("socks5: unsupported authentication version");
    // 255 is the most a length byte can ask for, so first() stays in range. The array serves both
    // fields, which is why the user name is copied to a string before the password is read over
    // it.
    std::array<std::byte, 255> field{};
    auto ulen = co_await conn->ReadByte();
    if (!ulen) co_return ulen.error();
    if (Error e = co_await conn->ReadFull(std::span(field).first(*ulen))) co_return e;
    std::string user(reinterpret_cast<const char*>(field.data()), *ulen);
    auto plen = co_await conn->ReadByte();
    if (!plen) co_return plen.error();
    if (Error e = co_await conn->ReadFull(std::span(field).first(*plen))) co_return e;
    std::string password(reinterpret_cast<const char*>(field.data()), *plen);
    bool ok = options.authenticator->Verify(user, password);
    std::vector<uint8_t> status{kPasswordVersion, static_cast<uint8_t>(ok ? 0 : 1)};
    // Sent before the result is acted on, so that a refused client learns why the connection ends.
    if (Error e = co_await conn->Write(Bytes(status))) co_return e;
    if (!ok) co_return Error::New("socks5: authentication failed, username=" + Escape(user));
    // Reached only after Verify has accepted the pair, so the context handed on names a checked
    // user.
    ctx = auth::ContextWithUser(ctx, user);
  }
  // Version, command and a reserved byte, which is read to get to the address and not checked.
  std::array<std::byte, 3> request{};
  if (Error e = co_await conn->ReadFull(request)) co_return e;
  if (request[0] != std::byte{kVersion5})
    co_return Error::New("socks5: unexpected version " + std::to_string(static_cast<uint8_t>(request[0])));
  // Read before the command is looked at, so an unsupported command is answered with the request
  // fully taken in.
  auto destination = co_await ReadAddress(*conn);
  if (!destination) co_return destination.error();
  auto command = static_cast<uint8_t>(request[1]);
  if (command == kCommandConnect) {
    // `false` selects the version 5 reply, which waits for the outbound side as in version 4.
    handler.NewConnectionEx(ctx, std::make_shared<ReplyConn>(conn, false), source, *destination, std::move(on_close));
    co_return Error{};
  }
  if (command == kCommandUDPAssociate)
    co_return co_await Associate(ctx, conn, options, handler, source, *destination, std::move(on_close));
  // The result of this write is dropped; the unsupported command is the error worth returning.
  co_await WriteReply5(*conn, kReplyCommandNotSupported, network::Socksaddr(boost::asio::ip::address_v4::any(), 0));
  co_return Error::New("socks5: unsupported command " + std::to_string(command));
}

}  // namespace

// `options` and `handler` are used across suspensions and must stay alive until the task ends. It
// can finish while the connection lives on, since the handler shares ownership of it after a
// hand-over.
Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                             adapter::UpstreamHandlerAdapterEx& handler, network::Socksaddr source,
                             adapter::CloseHandlerFunc on_close) {
  auto version = co_await conn->ReadByte();
  if (!version) co_return version.error();
  if (*version == kVersion4) co_return co_await Serve4(ctx, conn, options, handler, source, std::move(on_close));
  if (*version == kVersion5) co_return co_await Serve5(ctx, conn, options, handler, source, std::move(on_close));
  // A first byte other than the two versions gets an error but no reply.
  co_return Error::New("invalid argument");
}

}  // namespace quorlane::socks
