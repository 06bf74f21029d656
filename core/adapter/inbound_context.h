// InboundContext: the metadata record of one connection or packet flow,
// in three parts: the flow's identity (what the inbound and its handshake
// established), the route decision (what the rules chose and set), and
// the sniff result. A hop that needs one part takes that part; the record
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

// Who and where: set by the inbound and its handshake, completed by the
// router before the rules run (process, fake-IP domain, IP version).
struct FlowIdentity {
  std::string inbound;       // tag
  std::string inbound_type;  // type name
  std::string inbound_detour;
  std::string last_inbound;
  uint8_t ip_version = 0;  // 0, 4 or 6
  constant::Network network = constant::Network::kNone;
  network::Socksaddr source;
  network::Socksaddr destination;
  network::Socksaddr origin_destination;
  std::string user;
  uint16_t query_type = 0;  // the DNS query's type; 0 for a connection
  std::shared_ptr<ConnectionOwner> process_info;
  bool fake_ip = false;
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

struct InboundContext : FlowIdentity, RouteDecision, SniffResult {};

}  // namespace quorlane::adapter
