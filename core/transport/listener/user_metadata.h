// The record and log lines of a stream or UDP flow that an inbound of a
// user-authenticating protocol over QUIC accepted: "inbound connection
// from" the source, then "[user] inbound connection to" the destination
// (without the brackets for a user without a name); the packet forms for
// UDP flows.
#pragma once

#include <string>
#include <string_view>

#include "core/adapter/inbound.h"
#include "core/adapter/inbound_context.h"

namespace quorlane::listener {

struct AcceptedFlow {
  std::string_view inbound_type;
  std::string inbound_tag;
  std::string detour;
  network::Socksaddr listen_addr;
  network::Socksaddr source;
  network::Socksaddr destination;
  std::string user;  // empty: none
  bool packet = false;
};

adapter::InboundContext AcceptedMetadata(const Context& ctx, const adapter::LoggerPtr& logger,
                                         const AcceptedFlow& flow);

}  // namespace quorlane::listener
