// Upstream handler adapters: how protocol servers hand each accepted
// stream or packet flow back to the core with its metadata.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/router.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/socksaddr.h"

namespace quorlane::adapter {

// The protocol libraries' own record of a stream: protocol, source and
// destination.
struct PlainMetadata {
  std::string protocol;
  network::Socksaddr source;
  network::Socksaddr destination;
};

// The older form: the server waits for the handler's result.
class UpstreamHandlerAdapter {
 public:
  virtual ~UpstreamHandlerAdapter() = default;
  virtual network::Task<Error> NewConnection(Context ctx, network::ConnPtr conn, PlainMetadata metadata) = 0;
  virtual network::Task<Error> NewPacketConnection(Context ctx, network::PacketConnPtr conn,
                                                   PlainMetadata metadata) = 0;
  virtual void NewError(Context ctx, Error error) = 0;
};

// The callback form: the end of the connection is reported through
// `on_close`. Either address may be unset.
class UpstreamHandlerAdapterEx {
 public:
  virtual ~UpstreamHandlerAdapterEx() = default;
  virtual void NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                               network::Socksaddr destination, CloseHandlerFunc on_close) = 0;
  virtual void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                                     network::Socksaddr destination, CloseHandlerFunc on_close) = 0;
};

using ConnectionHandlerFunc = std::function<network::Task<Error>(Context, network::ConnPtr, InboundContext)>;
using PacketHandlerFunc = std::function<network::Task<Error>(Context, network::PacketConnPtr, InboundContext)>;
using ErrorHandlerFunc = std::function<void(Context, Error)>;
using ConnectionHandlerFuncEx = std::function<void(Context, network::ConnPtr, InboundContext, CloseHandlerFunc)>;
using PacketHandlerFuncEx = std::function<void(Context, network::PacketConnPtr, InboundContext, CloseHandlerFunc)>;

// Each stream gets a copy of `metadata` with the stream's source and
// destination put in where they are set.
std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamHandler(InboundContext metadata,
                                                           ConnectionHandlerFunc connection_handler,
                                                           PacketHandlerFunc packet_handler,
                                                           ErrorHandlerFunc error_handler);
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               ConnectionHandlerFuncEx connection_handler,
                                                               PacketHandlerFuncEx packet_handler);
// As above with the record the stream's context carries (or an empty one)
// as the template.
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamContextHandlerEx(ConnectionHandlerFuncEx connection_handler,
                                                                      PacketHandlerFuncEx packet_handler);
// As the context form, handing every stream and flow to the router.
std::shared_ptr<UpstreamHandlerAdapterEx> NewRouteContextHandlerEx(std::shared_ptr<Router> router);

// The record's source and destination as plain metadata, IPv4-mapped
// addresses unwrapped; the protocol is left empty.
PlainMetadata UpstreamMetadata(const InboundContext& metadata);

}  // namespace quorlane::adapter
