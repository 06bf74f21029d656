/*
 * Turns a fresh connection into an authenticated request: it collects bytes until the header is
 * whole, finds the user by the ID in it, tests flow and command, and returns the connection in the
 * form the command calls for. Bytes read past the header are kept in every case, either in `held`
 * or replayed in front of the stream. The user table is replaced as a whole by UpdateUsers, and
 * the matched number travels in the context.
 */
#include "core/protocol/vless/wire/service.h"

#include <cstring>

#include "core/common/network/replay.h"
#include "core/protocol/vless/wire/conn.h"

namespace quorlane::vless {
namespace {

// The type itself is the context key. As it is local to this file, only the two functions below
// can store or find the value.
struct VlessAuthenticatedUser {
  int number;
};

std::string VlessShownFlow(const std::string& flow) { return flow.empty() ? "none" : flow; }

}  // namespace

Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<VlessAuthenticatedUser>(std::make_shared<VlessAuthenticatedUser>(VlessAuthenticatedUser{user}));
}

std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<VlessAuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->number;
}

void Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  // Built aside and moved in at the end. The shorter of `users` and `uuids` sets the count: three
  // users with two IDs give two entries. A missing flow counts as empty.
  std::map<Uuid, User> map;
  for (size_t i = 0; i < users.size() && i < uuids.size(); ++i)
    map.insert_or_assign(UuidFromText(uuids[i]), User{users[i], i < flows.size() ? flows[i] : std::string()});
  users_ = std::move(map);
}

network::Task<Result<Accepted>> Service::Handshake(Context ctx, network::ConnPtr conn, const VisionCheck& vision) const {
  // The longest header fits, so a read into the rest of the buffer always
  // makes progress; what arrives behind the header is handed on.
  std::vector<std::byte> buf(kMaxRequestLength + 1024);
  size_t have = 0;
  const User* user = nullptr;
  RequestScan scan;
  for (;;) {
    auto n = co_await conn->Read(std::span(buf).subspan(have));
    if (!n) co_return Wrap("read request", n.error());
    have += *n;
    // Each round scans again from the first byte, so the scan needs no state between reads.
    auto r = ScanRequest(std::span(buf).first(have));
    if (!r) co_return r.error();
    // Byte 0 comes before the 16 bytes of the ID, so 17 bytes are enough to look it up. An unknown
    // ID is refused without waiting for the rest of the header.
    if (!user && have >= 17) {
      Uuid id;
      std::memcpy(id.data(), buf.data() + 1, id.size());
      auto it = users_.find(id);
      if (it == users_.end()) co_return Error::New("unknown UUID: " + UuidString(id));
      user = &it->second;
    }
    if (r->complete) {
      scan = std::move(*r);
      break;
    }
  }
  const Request& request = scan.request;
  const std::string& flow = request.flow;
  if (request.command == kCommandUDP && flow == kFlowVision)
    co_return Error::New(std::string(kFlowVision) + " flow does not support UDP");
  if (flow != user->flow)
    co_return Error::New("flow mismatch: expected " + VlessShownFlow(user->flow) + ", but got " + VlessShownFlow(flow));
  // The flows are equal by now, so what is refused here is a user set up with a flow other than
  // Vision.
  if (request.command != kCommandUDP && !user->flow.empty() && user->flow != kFlowVision)
    co_return Error::New("unknown flow: " + user->flow);
  bool use_vision = flow == kFlowVision && request.command != kCommandUDP;
  if (use_vision) {
    // An empty `vision` function counts as a refusal, so a caller without the layer can pass none.
    if (Error cause = vision ? vision(*conn) : Error::New("not available")) co_return Wrap("initialize vision", cause);
  }
  if (request.command != kCommandTCP && request.command != kCommandUDP && request.command != kCommandMux)
    co_return Error::New("unknown command: " + std::to_string(request.command));

  Accepted out;
  out.mux = request.command == kCommandMux;
  out.ctx = ContextWithUser(ctx, user->number);
  out.user = request.user;
  out.destination = request.destination;
  // With a header of 50 bytes and 120 read, these are the last 70.
  std::span<const std::byte> rest = std::span(buf).subspan(scan.size, have - scan.size);
  if (use_vision) {
    out.kind = Accepted::Kind::kVision;
    out.raw = std::move(conn);
    out.held.assign(rest.begin(), rest.end());
    co_return out;
  }
  std::vector<network::Buffer> held;
  if (!rest.empty()) held.push_back(network::Buffer::Copy(rest));
  network::ConnPtr replay =
      held.empty() ? std::move(conn) : std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
  // The response header is added above the replay. For UDP the packet layer sits on top of this
  // one, so the first datagram sent back carries the header.
  auto stream = std::make_shared<ServerConn>(std::move(replay));
  if (request.command == kCommandUDP) {
    out.kind = Accepted::Kind::kPacket;
    out.packets = std::make_shared<PacketConn>(std::move(stream), request.destination);
  } else {
    out.stream = std::move(stream);
  }
  co_return out;
}

}  // namespace quorlane::vless
