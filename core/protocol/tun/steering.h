// The queue choice for a TUN device with several queues, each read by a
// packet thread of its own: a small BPF program the kernel runs on every
// packet it sends into the device.
//
// A packet to the stack's second address B over TCP is a reply of our
// listener (or of a loopback service) to a turned-around connection: it
// goes to the queue its destination port (the slot) names, slot modulo the
// queue count, so whoever hands out the slot decides the thread of the
// return path. Every other packet goes by a hash of its addresses and, for
// TCP and UDP, its ports, so each flow's packets stay on one queue and in
// order.
#pragma once

#include <cstdint>
#include <optional>

#include "core/common/result.h"
#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun {

// Loads the program for the given second addresses (a family without one
// has none); the descriptor is the caller's to close.
Result<int> LoadSteeringProgram(const std::optional<IPBytes>& b4, const std::optional<IPBytes>& b6);

}  // namespace quorlane::tun
