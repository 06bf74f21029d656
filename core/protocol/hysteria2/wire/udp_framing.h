// The Hysteria2 UDP message header in front of each fragment of a flow.
#pragma once

#include "core/transport/quic/datagram_flow.h"

namespace quorlane::hysteria2 {

const quic::FlowFraming& UDPFraming();

}  // namespace quorlane::hysteria2
