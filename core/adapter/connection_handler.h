// The one hand-off shape of the data path: a component that takes a routed
// or handed-over stream or packet flow itself. Outbounds that do so are
// not used as the connection manager's dialers; inbounds that do so accept
// what another inbound's detour passes on. A component declares what it
// takes when it is built (`DeclareSinks`); routing reads that record.
#pragma once

#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::adapter {

// Owns `conn` from the call on and serves it as a step of the caller's
// task, to its end; returns how it ended (empty after a clean end).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, InboundContext metadata) = 0;
};

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn, InboundContext metadata) = 0;
};

// The sinks one component is; null where it is not one.
struct FlowSinks {
  StreamSink* stream = nullptr;
  PacketSink* packet = nullptr;
};

// The record a component carries of the sinks it is; none unless its
// constructor declares them.
class SinkRecord {
 public:
  const FlowSinks& Sinks() const { return sinks_; }

 protected:
  void DeclareSinks(FlowSinks sinks) { sinks_ = sinks; }

 private:
  FlowSinks sinks_;
};

}  // namespace quorlane::adapter
