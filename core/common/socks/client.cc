/*
 * Reaches destinations through a SOCKS server: it dials the server over TCP and runs a version 4
 * or version 5 handshake on that stream. After CONNECT the same stream carries the caller's data,
 * so the handshakes must read the reply to its last byte and nothing after it. For UDP the stream
 * stays open as the control connection beside a separate packet socket aimed at the server's relay
 * address. A failed handshake closes the stream before the error is returned.
 */
#include "core/common/socks/client.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/common/socks/protocol.h"
#include "core/common/socks/udp.h"

namespace quorlane::socks {
namespace {

using network::ConnPtr;
using network::Socksaddr;
using network::Task;

// One Read may bring fewer bytes than asked for, so the span shrinks until it is full. It never
// asks for more than `out`, since there is no buffer here to give surplus bytes back to the
// stream.
Task<Error> ReadExactly(network::Conn& conn, std::span<std::byte> out) {
  while (!out.empty()) {
    auto n = co_await conn.Read(out);
    if (!n) co_return n.error();
    out = out.subspan(*n);
  }
  co_return Error{};
}

std::span<const std::byte> Bytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

Task<Error> Handshake4(network::Conn& conn, Version version, const Socksaddr& destination, const std::string& user) {
  if (destination.IsFqdn() && version == Version::k4)
    co_return Error::New("socks4: domain name destination needs version 4a");
  // Has to come before the to_v4 call below, which throws for an IPv6 address.
  if (destination.IsIPv6()) co_return Error::New("socks4: IPv6 destination unsupported");
  if (user.size() > 255 || (destination.IsFqdn() && destination.Fqdn().size() > 255))
    co_return Error::New("socks4: request field too long");
  std::vector<uint8_t> request{kVersion4, kCommandConnect, static_cast<uint8_t>(destination.Port() >> 8),
                               static_cast<uint8_t>(destination.Port() & 0xFF)};
  if (destination.IsFqdn()) {
    // Three zero bytes and a last one other than 0 tell a 4a server that a name follows the user
    // ID.
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    auto ip = destination.Unmap().Addr().to_v4().to_bytes();
    request.insert(request.end(), ip.begin(), ip.end());
  }
  request.insert(request.end(), user.begin(), user.end());
  // The server reads the user ID up to this NUL, so it is sent for an empty user as well.
  request.push_back(0);
  if (destination.IsFqdn()) {
    request.insert(request.end(), destination.Fqdn().begin(), destination.Fqdn().end());
    request.push_back(0);
  }
  if (Error e = co_await conn.Write(Bytes(request))) co_return e;
  std::array<std::byte, 8> reply{};
  if (Error e = co_await ReadExactly(conn, reply)) co_return e;
  // The port and address in the reply are not used, but all 8 bytes had to be read so that the
  // next read starts at the tunnelled data.
  auto code = static_cast<uint8_t>(reply[1]);
  if (code != kReply4Granted) co_return Error::New("socks4: request rejected, code= " + std::to_string(code));
  co_return Error{};
}

// The SOCKS5 negotiation and one request; the server's bound address.
Task<Result<Socksaddr>> Handshake5(network::Conn& conn, uint8_t command, const Socksaddr& destination,
                                   const std::string& user, const std::string& password) {
  // The user name alone decides: with an empty one the password is ignored and no authentication
  // is offered.
  bool with_password = !user.empty();
  if (with_password && (user.size() > 255 || password.size() > 255))
    co_return Error::New("socks5: user name or password too long");
  std::vector<uint8_t> greeting{kVersion5, 1, with_password ? kMethodPassword : kMethodNoAuth};
  if (Error e = co_await conn.Write(Bytes(greeting))) co_return e;
  std::array<std::byte, 2> choice{};
  if (Error e = co_await ReadExactly(conn, choice)) co_return e;
  if (static_cast<uint8_t>(choice[0]) != kVersion5)
    co_return Error::New("socks5: unexpected server version " + std::to_string(static_cast<uint8_t>(choice[0])));
  auto method = static_cast<uint8_t>(choice[1]);
  // No authentication is accepted even when a password was offered, and the password step is then
  // skipped. A password method that was not offered is refused, so empty credentials are not sent.
  if (method == kMethodNoAcceptable || (method != kMethodNoAuth && !(with_password && method == kMethodPassword)))
    co_return Error::New("socks5: no acceptable authentication method");
  if (method == kMethodPassword) {
    // Both lengths are single bytes, hence the limit of 255 checked above. A 3-byte user and a
    // 4-byte password make 1 + 1 + 3 + 1 + 4 = 10 bytes.
    std::vector<uint8_t> auth{kPasswordVersion, static_cast<uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    if (Error e = co_await conn.Write(Bytes(auth))) co_return e;
    std::array<std::byte, 2> status{};
    if (Error e = co_await ReadExactly(conn, status)) co_return e;
    if (status[1] != std::byte{0}) co_return Error::New("socks5: authentication failed");
  }
  // Checked before PutAddress, which would write a cut-off length for a longer name.
  size_t addr_len = AddressLength(destination);
  if (addr_len == 0) co_return Error::New("socks5: domain name too long");
  // Three bytes go ahead of the address: version, command and a reserved byte that keeps its zero.
  std::array<std::byte, 3 + kMaxAddressLength> request{};
  request[0] = std::byte{kVersion5};
  request[1] = std::byte{command};
  PutAddress(request.data() + 3, destination);
  if (Error e = co_await conn.Write(std::span(request).first(3 + addr_len))) co_return e;

  std::array<std::byte, 4 + kMaxAddressLength> reply{};
  // Five bytes reach the address type and the one byte after it, which is the length when the
  // address is a name. The shortest reply form is longer than that, so no tunnelled data is taken.
  if (Error e = co_await ReadExactly(conn, std::span(reply).first(5))) co_return e;
  auto code = static_cast<uint8_t>(reply[1]);
  if (code != kReplySucceeded) co_return Error::New("socks5: request rejected, code= " + std::to_string(code));
  size_t rest = 0;
  switch (static_cast<uint8_t>(reply[3])) {
    case kAddrIPv4:
      // One address byte is already in, so 4 + 2 - 1 = 5 are left of a 10-byte reply.
      rest = 4 + 2 - 1;
      break;
    case kAddrIPv6:
      rest = 16 + 2 - 1;
      break;
    case kAddrDomain:
      // Here the byte already in was the length, so the name and the port are still to come: 9 + 2
      // = 11 for a 9-byte name.
      rest = static_cast<uint8_t>(reply[4]) + 2;
      break;
    default:
      co_return Error::New("socks5: unknown address type in reply");
  }
  if (Error e = co_await ReadExactly(conn, std::span(reply).subspan(5, rest))) co_return e;
  size_t consumed = 0;
  // The address begins at index 3, and its type and the byte after it were read before `rest`: 2 +
  // 5 = 7 bytes for IPv4. A name of length 0 ends as an error here.
  co_return ParseAddress(std::span(reply).subspan(3, 2 + rest), consumed);
}

}  // namespace

Client::Client(network::DialerPtr dialer, Socksaddr server, Version version, std::string username, std::string password)
    : dialer_(std::move(dialer)),
      server_(std::move(server)),
      version_(version),
      username_(std::move(username)),
      password_(std::move(password)) {}

Task<Result<ConnPtr>> Client::Connect(Context ctx, Socksaddr destination) {
  auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!conn) co_return conn.error();
  Error err;
  if (version_ == Version::k5) {
    // The bound address has no use for CONNECT; only a failure is kept, so that both versions
    // share the close below.
    auto bound = co_await Handshake5(**conn, kCommandConnect, destination, username_, password_);
    if (!bound) err = bound.error();
  } else {
    err = co_await Handshake4(**conn, version_, destination, username_);
  }
  if (err) {
    (*conn)->Close();
    co_return err;
  }
  co_return *conn;
}

Task<Result<ConnPtr>> Client::DialContext(Context ctx, std::string network, Socksaddr destination) {
  if (network::IsTCPNetwork(network)) co_return co_await Connect(std::move(ctx), std::move(destination));
  if (network::IsUDPNetwork(network)) {
    // A UDP dial opens an association first and then wraps it as a stream for this one
    // destination.
    auto packet = co_await ListenPacket(std::move(ctx), destination);
    if (!packet) co_return packet.error();
    co_return NewPacketStreamConn(*packet, destination);
  }
  co_return Error::New("unknown network: " + network);
}

Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx, Socksaddr) {
  if (version_ != Version::k5) co_return Error::New("socks4: udp unsupported");
  auto control = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!control) co_return control.error();
  // Failures after this point go through here, so that the control connection is closed before the
  // error is returned.
  auto fail = [&](Error e) {
    (*control)->Close();
    return e;
  };
  // The address the client will send from is not known yet: 0.0.0.0:0.
  auto relay = co_await Handshake5(**control, kCommandUDPAssociate, Socksaddr(boost::asio::ip::address_v4::any(), 0),
                                   username_, password_);
  if (!relay) co_return fail(relay.error());
  Socksaddr relay_addr = *relay;
  // A server that binds the wildcard address relays on the address it was
  // reached at.
  if (!relay_addr.IsIP() || relay_addr.Addr().is_unspecified())
    relay_addr = (*control)->RemoteAddr().WithPort(relay_addr.Port());
  auto udp = co_await dialer_->ListenPacket(ctx, relay_addr);
  if (!udp) co_return fail(udp.error());
  // The control connection goes along with the socket, since the association lasts only as long as
  // that connection.
  co_return NewAssociatePacketConn(*udp, *control, relay_addr);
}

}  // namespace quorlane::socks
