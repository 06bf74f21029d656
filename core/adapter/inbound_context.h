// InboundContext: the metadata record of one connection or packet flow,
// in three parts: the flow's identity (who and where the inbound accepted
// it from, shared by every hop and record of the flow), the route decision
// (what the rules chose and set), and the sniff result, beside the
// per-hop addresses. A hop that needs one part takes that part; the record
// is moved along the set-up path and shared once routed. A context
// carries one record as a shared reference under the record's own type
// (ctx.WithValue(std::make_shared<InboundContext>(copy)),
// ctx.Value<InboundContext>()).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/network/socksaddr.h"
#include "core/constant/network.h"

namespace quorlane::adapter {

// The local process that owns a connection.
struct ConnectionOwner {
  uint32_t process_id = 0;
  int32_t user_id = -1;
  std::string user_name;
  std::string process_path;
  std::vector<std::string> android_package_names;
};

// Who and where from: set by the inbound and its handshake (the router
// adds the owning process, a detour moves the flow to another inbound).
// Every copy of a record shares one identity; a change to a shared one
// makes a new identity for the record that changes it, so no other hop or
// record ever sees it change.
struct FlowIdentity {
  std::string inbound;       // tag
  std::string inbound_type;  // type name
  std::string inbound_detour;
  std::string last_inbound;
  constant::Network network = constant::Network::kNone;
  network::Socksaddr source;
  std::string user;
  std::shared_ptr<ConnectionOwner> process_info;
};

struct PreMatchWalk;

// What routing chose: the outbound, the addresses a resolve found, and the
// per-route options that route-options actions set.
struct RouteDecision {
  std::string outbound;
  network::Socksaddr route_original_destination;
  std::vector<boost::asio::ip::address> destination_addresses;
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  std::chrono::nanoseconds udp_timeout{0};
  bool tls_fragment = false;
  std::chrono::nanoseconds tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;
  std::optional<constant::NetworkStrategy> network_strategy;
  std::vector<constant::InterfaceType> network_type;
  std::vector<constant::InterfaceType> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};
  // Set for a TUN flow that was pre-matched before its stack accepted it;
  // routing takes it and goes on with the walk from there.
  std::shared_ptr<const PreMatchWalk> pre_match;
};

// What the sniffers recognised in the first bytes.
struct SniffResult {
  std::string protocol;
  std::string domain;
  std::string client;
  std::vector<std::string> sniffer_names;
  Error sniff_error;
  // What a sniffer that needs several datagrams keeps between them (the
  // QUIC sniffer's ClientHello fragments); owned and typed by that sniffer.
  std::shared_ptr<void> sniff_context;
};

// The flow's shared identity beside what each hop may change: where it
// goes (an inbound's override, a sniffed domain, a resolve and an
// outbound's dial change it), what routing found out and decided, and what
// sniffing saw.
struct InboundContext : RouteDecision, SniffResult {
  uint8_t ip_version = 0;  // 0, 4 or 6
  network::Socksaddr destination;
  network::Socksaddr origin_destination;
  uint16_t query_type = 0;  // the DNS query's type; 0 for a connection
  bool fake_ip = false;

  // An empty identity until one is set.
  const FlowIdentity& Identity() const { return identity_ ? *identity_ : EmptyIdentity(); }
  // The identity to fill or change: this record's own while no other
  // record shares it, else a new one copied from it.
  FlowIdentity& EditIdentity();
  // The identity as a shared reference (null when none is set), for a
  // record that keeps only part of a flow's record.
  const std::shared_ptr<const FlowIdentity>& SharedIdentity() const { return identity_; }
  // Shares `other`'s identity.
  void ShareIdentity(const InboundContext& other) { identity_ = other.identity_; }

 private:
  static const FlowIdentity& EmptyIdentity();
  // Made by EditIdentity only, as a FlowIdentity that is not const.
  std::shared_ptr<const FlowIdentity> identity_;
};

}  // namespace quorlane::adapter
