/*
 * Speaks the client side of SOCKS4, 4a and 5 over a connection from dialer_. Connect and
 * ListenPacket dial the server, run the handshake for the version through a small read-ahead
 * buffer, and close the connection if it fails. ListenPacket then opens a second, UDP path to the
 * relay address the server named. DialContext picks between the two by network and wraps a UDP
 * flow as a stream.
 */
#include "core/protocol/socks/wire/client.h"

#include <array>

#include "core/common/network/buffered_conn.h"
#include "core/protocol/socks/wire/codec.h"
#include "core/protocol/socks/wire/protocol.h"
#include "core/protocol/socks/wire/udp.h"

namespace quorlane::socks {
namespace {

using network::ConnPtr;
using network::Socksaddr;
using network::Task;

// Enough for every reply with its bound address.
constexpr size_t kHandshakeBufferSize = 512;

// Reads one server message through the read-ahead buffer of `conn`.
template <typename Message>
Task<Result<Message>> ReadMessage(network::BufferedConn& conn,
                                  Result<size_t> (*parse)(std::span<const std::byte>, Message&)) {
  // The parser returns an error for a bad message, 0 while bytes are missing, or the length of a
  // complete message.
  Message message{};
  for (;;) {
    Result<size_t> n = parse(conn.Buffered(), message);
    if (!n) co_return n.error();
    if (*n != 0) {
      // Only the message itself is consumed, so bytes the server sent right behind it stay
      // buffered for AfterHandshake.
      conn.Consume(*n);
      co_return message;
    }
    // Asks for just one byte more than is held: with 3 bytes buffered it waits for 4, so it never
    // waits for bytes beyond the end of the message.
    if (Error e = co_await conn.Fill(conn.Buffered().size() + 1)) co_return e;
  }
}

Task<Error> Handshake4(network::BufferedConn& conn, Version version, const Socksaddr& destination,
                       const std::string& user) {
  // Plain version 4 has no field for a name, so the caller must resolve it first.
  if (destination.IsFqdn() && version == Version::k4)
    co_return Error::New("socks4: domain name destination needs version 4a");
  if (destination.IsIPv6()) co_return Error::New("socks4: IPv6 destination unsupported");
  std::array<std::byte, kMaxRequest4Length> request{};
  const size_t length = PutRequest4(request, destination, user);
  // A length of zero is how the writer reports that a field does not fit.
  if (length == 0) co_return Error::New("socks4: request field too long");
  if (Error e = co_await conn.Write(std::span(request).first(length))) co_return e;
  auto reply = co_await ReadMessage(conn, &ParseReply4);
  if (!reply) co_return reply.error();
  if (reply->code != kReply4Granted)
    co_return Error::New("socks4: request rejected, code= " + std::to_string(reply->code));
  co_return Error{};
}

// The SOCKS5 negotiation and one request; the server's bound address.
Task<Result<Socksaddr>> Handshake5(network::BufferedConn& conn, uint8_t command, const Socksaddr& destination,
                                   const std::string& user, const std::string& password) {
  // The user name alone decides: a password without one is ignored.
  const bool with_password = !user.empty();
  std::array<std::byte, kMaxPasswordRequestLength> login{};
  // The login and the request are both built before anything is sent, so fields that are too long
  // fail without a round trip.
  const size_t login_length = with_password ? PutPasswordRequest(login, user, password) : 0;
  if (with_password && login_length == 0) co_return Error::New("socks5: user name or password too long");
  std::array<std::byte, kMaxReplyLength> request{};
  const size_t request_length = PutRequest5(request, command, destination);
  if (request_length == 0) co_return Error::New("socks5: domain name too long");

  std::array<std::byte, 3> greeting{};
  PutGreeting5(greeting, with_password);
  if (Error e = co_await conn.Write(greeting)) co_return e;
  auto method = co_await ReadMessage(conn, &ParseMethodChoice);
  if (!method) co_return method.error();
  // The password method is accepted only if a user name was configured, while no authentication is
  // accepted in both cases.
  if (*method == kMethodNoAcceptable || (*method != kMethodNoAuth && !(with_password && *method == kMethodPassword)))
    co_return Error::New("socks5: no acceptable authentication method");
  if (*method == kMethodPassword) {
    if (Error e = co_await conn.Write(std::span(login).first(login_length))) co_return e;
    auto ok = co_await ReadMessage(conn, &ParsePasswordStatus);
    if (!ok) co_return ok.error();
    if (!*ok) co_return Error::New("socks5: authentication failed");
  }
  // The request goes out only after the method, and the login if chosen, have been settled, as
  // SOCKS5 requires.
  if (Error e = co_await conn.Write(std::span(request).first(request_length))) co_return e;
  auto reply = co_await ReadMessage(conn, &ParseReply5);
  if (!reply) co_return reply.error();
  if (reply->code != kReplySucceeded)
    co_return Error::New("socks5: request rejected, code= " + std::to_string(reply->code));
  // ListenPacket needs this address as the UDP relay; Connect has no use for it.
  co_return reply->bound;
}

// The stream after the handshake: the plain connection, or the buffered one
// while the server's first bytes after its reply are still held.
ConnPtr AfterHandshake(std::shared_ptr<network::BufferedConn> buffered, ConnPtr plain) {
  // Returning the plain connection here would lose bytes already read from the socket; when none
  // are held, the extra layer can go.
  if (buffered->Buffered().empty()) return plain;
  return buffered;
}

}  // namespace

Client::Client(network::DialerPtr dialer, Socksaddr server, Version version, std::string username, std::string password)
    : dialer_(std::move(dialer)),
      server_(std::move(server)),
      version_(version),
      username_(std::move(username)),
      password_(std::move(password)) {}

// The TCP connection goes to the SOCKS server; the destination travels only inside the handshake.
Task<Result<ConnPtr>> Client::Connect(Context ctx, Socksaddr destination) {
  auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!conn) co_return conn.error();
  auto buffered = std::make_shared<network::BufferedConn>(*conn, kHandshakeBufferSize);
  Error err;
  if (version_ == Version::k5) {
    auto bound = co_await Handshake5(*buffered, kCommandConnect, destination, username_, password_);
    if (!bound) err = bound.error();
  } else {
    err = co_await Handshake4(*buffered, version_, destination, username_);
  }
  // Nobody else holds the connection yet, so a failed handshake has to close it here.
  if (err) {
    (void)(*conn)->Close();
    co_return err;
  }
  co_return AfterHandshake(std::move(buffered), std::move(*conn));
}

Task<Result<ConnPtr>> Client::DialContext(Context ctx, std::string network, Socksaddr destination) {
  if (network::IsTCPNetwork(network)) co_return co_await Connect(std::move(ctx), std::move(destination));
  if (network::IsUDPNetwork(network)) {
    // A UDP dial is an association narrowed to one destination, given to the caller as a stream
    // connection.
    auto packet = co_await ListenPacket(std::move(ctx), destination);
    if (!packet) co_return packet.error();
    co_return NewPacketStreamConn(*packet, destination);
  }
  co_return Error::New("unknown network: " + network);
}

// The destination is unnamed because an association is not tied to one, and only version 5 has a
// UDP command.
Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx, Socksaddr) {
  if (version_ != Version::k5) co_return Error::New("socks4: udp unsupported");
  auto control = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!control) co_return control.error();
  // Each failure after this point must close the control connection, so they all return through
  // this helper.
  auto fail = [&](Error e) {
    (void)(*control)->Close();
    return e;
  };
  // The address the client will send from is not known yet: 0.0.0.0:0.
  auto buffered = std::make_shared<network::BufferedConn>(*control, kHandshakeBufferSize);
  auto relay = co_await Handshake5(*buffered, kCommandUDPAssociate, Socksaddr(boost::asio::ip::address_v4::any(), 0),
                                   username_, password_);
  if (!relay) co_return fail(relay.error());
  Socksaddr relay_addr = *relay;
  // A server that binds the wildcard address relays on the address it was
  // reached at.
  if (!relay_addr.IsIP() || relay_addr.Addr().is_unspecified())
    relay_addr = (*control)->RemoteAddr().WithPort(relay_addr.Port());
  // The UDP socket comes from the same dialer as the control connection, so both leave by the same
  // route settings.
  auto udp = co_await dialer_->ListenPacket(ctx, relay_addr);
  if (!udp) co_return fail(udp.error());
  // The control connection goes along with the UDP one because a SOCKS5 association ends when its
  // TCP connection closes.
  co_return NewAssociatePacketConn(*udp, *control, relay_addr);
}

}  // namespace quorlane::socks
