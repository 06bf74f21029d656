// Multiplexing of many streams over one connection, and the optional
// Brutal congestion control.
#pragma once

#include <optional>
#include <string>

#include "core/common/json/codec.h"

namespace quorlane::option {

// Holds the stream multiplexing settings of the inbound and outbound sides, with a Brutal section
// that both reuse as an optional member. Fields ties each member to its key, and the defaulted
// comparisons let whole records be compared.
struct BrutalOptions {
  bool enabled = false;
  int up_mbps = 0;
  int down_mbps = 0;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("up_mbps", up_mbps);
    v.Field("down_mbps", down_mbps);
  }
  // Covers every member by itself, so a new member joins the comparison at once but still needs
  // its own line in Fields.
  bool operator==(const BrutalOptions&) const = default;
};

struct InboundMultiplexOptions {
  bool enabled = false;
  bool padding = false;
  std::optional<BrutalOptions> brutal;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("padding", padding);
    v.Field("brutal", brutal);
  }
  bool operator==(const InboundMultiplexOptions&) const = default;
};

struct OutboundMultiplexOptions {
  bool enabled = false;
  std::string protocol;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  // An absent section and one with enabled false are different values and compare unequal.
  std::optional<BrutalOptions> brutal;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("protocol", protocol);
    v.Field("max_connections", max_connections);
    v.Field("min_streams", min_streams);
    v.Field("max_streams", max_streams);
    v.Field("padding", padding);
    v.Field("brutal", brutal);
  }
  bool operator==(const OutboundMultiplexOptions&) const = default;
};

}  // namespace quorlane::option
