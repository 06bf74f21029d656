// The kernel-side turn-around of established TCP flows. Once a connection
// has been accepted on the stack's listener, both of its directions are
// entered into a BPF hash map; a program on the device's egress rewrites
// every packet of such a flow as the packet thread would (addresses,
// ports, checksums) and hands it straight back to the device's ingress,
// so the bulk of a connection never crosses /dev/net/tun. Packets with
// SYN, FIN or RST, IPv4 packets with options or fragments, and every flow
// not in the map go on to the device as before: the slot table keeps
// seeing each connection open and close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/result.h"
#include "core/protocol/tun/tcp_nat.h"

namespace quorlane::tun {

// A map key: the family (4 or 6) and the packet's source and destination
// addresses and ports as they lie in its headers (an IPv4 flow fills the
// first 12 of the 36 bytes, the rest zero).
struct TurnAroundKey {
  uint32_t family = 0;
  uint8_t headers[36] = {};
};
// The same 36 bytes as they are to be written.
struct TurnAroundValue {
  uint8_t headers[36] = {};
};

// One direction of a turned-around flow: a packet from src:sport to
// dst:dport leaves as from new_src:new_sport to new_dst:new_dport.
TurnAroundKey MakeTurnAroundKey(const FlowKey& flow);
TurnAroundValue MakeTurnAroundValue(const FlowKey& rewritten);

// The map and program, attached to a device's egress for as long as the
// object lives.
class TurnAround {
 public:
  // The program's packets start `l3_offset` bytes into the buffer the
  // kernel hands it: 0 on a TUN device, 14 behind an Ethernet header.
  static Result<std::unique_ptr<TurnAround>> Create(int ifindex, int l3_offset = 0);
  ~TurnAround();
  TurnAround(const TurnAround&) = delete;
  TurnAround& operator=(const TurnAround&) = delete;

  // Hooks the program onto the device's egress: a tcx link, or on kernels
  // without one (before 6.6) a direct-action filter under the device's
  // clsact queueing discipline. Undone when the object goes.
  Error Attach();
  // The clsact hook alone (Attach's fallback).
  Error AttachClsact();
  void Detach();
  // Both directions of the flow `client` -> `server` that the packet path
  // rewrites as `inner_client` -> `inner_server`. False when the map is
  // full: the flow stays on the packet path.
  bool Add(const FlowKey& client_to_server, const FlowKey& inner);
  void Remove(const FlowKey& client_to_server, const FlowKey& inner);

  int ProgramFd() const { return prog_fd_; }
  int MapFd() const { return map_fd_; }
  // Entries in the map (a walk; for tests and logs).
  size_t Entries() const;

 private:
  TurnAround(int ifindex, int map_fd, int prog_fd) : ifindex_(ifindex), map_fd_(map_fd), prog_fd_(prog_fd) {}

  int ifindex_;
  int map_fd_;
  int prog_fd_;
  int link_fd_ = -1;
  // What AttachClsact added, for Detach to take away: the filter, and the
  // queueing discipline when it made it.
  bool clsact_filter_ = false;
  bool clsact_qdisc_ = false;
};

}  // namespace quorlane::tun
