/*
 * Takes in TCP connections and UDP packets diverted to this host and routes them to the address
 * the client dialled. Serve handles a TCP connection directly. UDP passes from NewPacket, which
 * reads the destination from the packet's control data, into the NAT that Init sets up, and
 * NewNatFlow sends a flow on to routing. Replies return through TransparentReplyWriter, which the
 * NAT's callback creates with the flow's source and destination.
 */
#include "core/protocol/tproxy/inbound.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/common/network/io_pool.h"
#include "core/common/redirect/original_destination.h"
#include "core/common/log/id.h"
#include "core/common/log/logger.h"

namespace quorlane::tproxy {

namespace {

// Sends a flow's replies to its client from the address the client wrote
// to (or, for a reply from elsewhere, from that address), through
// transparent sockets bound there. The flow's own socket is opened at the
// first reply and kept until the flow ends.
class TransparentReplyWriter final : public udpnat::ReplyWriter {
 public:
  // The listener is held weakly, so a flow that is still open does not keep it alive; once it is
  // gone, Open fails with ErrClosed.
  TransparentReplyWriter(std::weak_ptr<listener::Listener> listener, network::Executor executor,
                         network::Socksaddr client, network::Socksaddr destination)
      : listener_(std::move(listener)),
        executor_(std::move(executor)),
        client_(client.UdpEndpoint()),
        destination_(std::move(destination)) {}
  ~TransparentReplyWriter() override {
    if (conn_) (void)conn_->Close();
  }

  Error WriteReply(network::Buffer& buffer) override { return WriteReply(buffer, destination_); }
  // Releases the buffer on every path, so the caller must not use its content afterwards. An
  // origin that is not an IP address falls back to the flow's destination, and Unmap turns an
  // IPv4-mapped IPv6 address into plain IPv4 so that it can compare equal to that destination.
  Error WriteReply(network::Buffer& buffer, const network::Socksaddr& from) override {
    const network::Socksaddr origin = from.IsIP() ? from.Unmap() : destination_;
    Error err;
    if (origin == destination_) {
      if (!conn_) {
        auto conn = Open(origin);
        if (!conn) {
          buffer.Release();
          return conn.error();
        }
        conn_ = std::move(*conn);
      }
      err = Send(*conn_, buffer);
    } else if (auto once = Open(origin)) {
      // A reply from another origin gets a socket for this one packet, so conn_ stays bound to the
      // flow's destination.
      err = Send(**once, buffer);
      (void)(*once)->Close();
    } else {
      err = once.error();
    }
    buffer.Release();
    return err;
  }

 private:
  Result<std::shared_ptr<network::UdpPacketConn>> Open(const network::Socksaddr& origin) const {
    auto listener = listener_.lock();
    if (!listener) return ErrClosed();
    return listener->ListenPacket(executor_, origin, true);
  }
  // A full socket buffer drops the reply, as a full queue would.
  Error Send(network::UdpPacketConn& conn, const network::Buffer& buffer) const {
    ssize_t n = ::sendto(conn.socket().native_handle(), buffer.Data(), buffer.Len(), MSG_DONTWAIT, client_.data(),
                         static_cast<socklen_t>(client_.size()));
    // A drop counts as success, so the caller does not take a briefly full buffer for a broken
    // flow.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write back", errno);
    return {};
  }

  std::weak_ptr<listener::Listener> listener_;
  network::Executor executor_;
  boost::asio::ip::udp::endpoint client_;
  network::Socksaddr destination_;
  std::shared_ptr<network::UdpPacketConn> conn_;
};

}  // namespace

Inbound::Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 option::TProxyInboundOptions options)
    : ListeningInbound("tproxy", std::move(tag), std::move(router), std::move(logger)),
      ctx_(ctx),
      options_(std::move(options)) {}

void Inbound::Init() {
  listener::Options o;
  o.context = ctx_;
  o.logger = logger_;
  o.network = options_.network.Build();
  o.listen = options_;
  o.tproxy = true;
  Listen(std::move(o));
  // Taken after Listen, so that it refers to the listener just set up. The callback keeps only
  // this weak reference and locks nothing itself; the writer does so when it opens a socket.
  std::weak_ptr<listener::Listener> weak_listener = Listener();
  UseNat(
      ctx_,
      [this, weak_listener](const network::Socksaddr& source, const network::Socksaddr& destination, size_t) {
        // The new ID gives the log lines of one flow a common mark.
        return udpnat::Admission{log::ContextWithNewID(ctx_),
                                 std::make_shared<TransparentReplyWriter>(
                                     weak_listener, network::IoPoolFromContext(ctx_).Next(), source, destination)};
      },
      options_.udp_timeout.value, true);
}

Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const Context& ctx, adapter::RouterPtr router,
                                                    adapter::LoggerPtr logger, const std::string& tag,
                                                    option::TProxyInboundOptions options) {
  auto inbound = std::make_shared<Inbound>(ctx, std::move(router), std::move(logger), tag, std::move(options));
  inbound->Init();
  return std::shared_ptr<adapter::Inbound>(inbound);
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "tproxy";
  // Routing goes by destination, so the address the client dialled has to replace whatever the
  // field held.
  metadata.destination = metadata.origin_destination;
  co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

void Inbound::NewPacket(network::Buffer& buffer, std::span<const std::byte> oob, network::Socksaddr source) {
  auto destination = redirect::GetOriginalDestinationFromOOB(oob);
  // Without the original destination there is nowhere to route the packet, so it is dropped with a
  // warning and later packets are unaffected.
  if (!destination) {
    logger_->Warn("process packet from ", source.String(), ": get tproxy destination: ", destination.error());
    return;
  }
  Nat().NewPacket(buffer.Bytes(), source, *destination);
}

void Inbound::NewNatFlow(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                         network::Socksaddr destination) {
  // Logged first, because source and destination are moved into the metadata below and must not be
  // read after that.
  logger_->InfoContext(ctx, "inbound packet connection from ", source);
  logger_->InfoContext(ctx, "inbound packet connection to ", destination);
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "tproxy";
  metadata.EditIdentity().inbound_detour = options_.detour;
  metadata.EditIdentity().source = std::move(source);
  metadata.destination = std::move(destination);
  SpawnFlowRoute(std::move(ctx), std::move(conn), std::move(metadata));
}

}  // namespace quorlane::tproxy
