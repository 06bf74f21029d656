// Records of the outbound groups: the selector and the URL-test group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/json/codec.h"
#include "core/option/duration.h"

namespace quorlane::option {

struct SelectorOutboundOptions {
  std::vector<std::string> outbounds;
  // "default" is a reserved word in C++, hence the underscore; Fields maps the member to the real
  // key.
  std::string default_;  // the key "default": the tag selected at start
  bool interrupt_exist_connections = false;

  template <class V>
  void Fields(V& v) {
    v.Field("outbounds", outbounds, json::kAlways);
    v.Field("default", default_);
    v.Field("interrupt_exist_connections", interrupt_exist_connections);
  }
};

// Unlike the selector, this record has no key for a starting tag.
struct URLTestOutboundOptions {
  std::vector<std::string> outbounds;
  std::string url;
  // Given as text such as "3m". The codec counts zero as empty, so "0s" and an absent key leave
  // the same value here; idle_timeout works alike.
  DurationString interval;
  // The type limits the value to 0 through 65535.
  uint16_t tolerance = 0;
  DurationString idle_timeout;
  bool interrupt_exist_connections = false;

  template <class V>
  void Fields(V& v) {
    v.Field("outbounds", outbounds, json::kAlways);
    v.Field("url", url);
    v.Field("interval", interval);
    v.Field("tolerance", tolerance);
    v.Field("idle_timeout", idle_timeout);
    v.Field("interrupt_exist_connections", interrupt_exist_connections);
  }
};

}  // namespace quorlane::option
