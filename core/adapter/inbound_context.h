// InboundContext: the metadata record of one connection or packet flow,
// copied by value; every component changes only its own copy. A context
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

struct InboundContext {
  std::string inbound;       // tag
  std::string inbound_type;  // type name
  uint8_t ip_version = 0;    // 0, 4 or 6
  constant::Network network = constant::Network::kNone;
  network::Socksaddr source;
  network::Socksaddr destination;
  std::string user;
  std::string outbound;
  std::string protocol;
  std::string domain;
  std::string client;
  uint16_t query_type = 0;  // the DNS query's type; 0 for a connection
  std::vector<std::string> sniffer_names;
  Error sniff_error;
  // What a sniffer that needs several datagrams keeps between them (the
  // QUIC sniffer's ClientHello fragments); owned and typed by that sniffer.
  std::shared_ptr<void> sniff_context;
  std::string inbound_detour;
  std::string last_inbound;
  network::Socksaddr origin_destination;
  network::Socksaddr route_original_destination;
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
  std::vector<boost::asio::ip::address> destination_addresses;
  std::shared_ptr<ConnectionOwner> process_info;
  bool fake_ip = false;
};

}  // namespace quorlane::adapter
