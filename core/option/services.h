// Records of the side services: the Shadowsocks management API, the memory
// limiter, the resolved stand-in and the CCM and OCM proxies (the last
// three are read but cannot be created by this build).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/option/byte_size.h"
#include "core/option/duration.h"
#include "core/option/header_map.h"
#include "core/option/listen.h"
#include "core/option/ordered_object.h"
#include "core/option/tls.h"

namespace quorlane::option {

// Visits a group without one of its keys, for a record whose own key of
// that name shadows the group's.
template <class V>
struct WithoutKey {
  V& visitor;
  std::string_view skipped;
  template <typename F>
  void Field(std::string_view key, F& field, unsigned flags = json::kOmitEmpty) {
    if (key != skipped) visitor.Field(key, field, flags);
  }
  template <typename G>
  void Embed(G& group) {
    group.Fields(*this);
  }
};

struct SSMAPIServiceOptions : ListenOptions, InboundTLSOptionsContainer {
  // API path to the tag of the managed Shadowsocks inbound.
  std::optional<OrderedObject<std::string, std::string>> servers;
  std::string cache_path;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("servers", servers, json::kAlways);
    v.Field("cache_path", cache_path);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
  }
};

struct OOMKillerServiceOptions {
  std::optional<MemorySize> memory_limit;
  std::optional<MemorySize> safety_margin;
  DurationString min_interval;
  DurationString max_interval;
  int64_t checks_before_limit = 0;

  template <class V>
  void Fields(V& v) {
    v.Field("memory_limit", memory_limit);
    v.Field("safety_margin", safety_margin);
    v.Field("min_interval", min_interval);
    v.Field("max_interval", max_interval);
    v.Field("checks_before_limit", checks_before_limit);
  }
};

// Listens where the system's stub resolver is expected: 127.0.0.53 port 53
// unless told otherwise. The defaults are filled on reading and left out
// on writing.
struct ResolvedServiceOptions : ListenOptions {
  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
  }
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

struct CCMUser {
  std::string name;
  std::string token;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    v.Field("token", token);
  }
};

// "detour" is the record's own key (the outbound for upstream requests);
// the listen group's key of that name is not read.
struct CCMServiceOptions : ListenOptions, InboundTLSOptionsContainer {
  std::string credential_path;
  std::vector<CCMUser> users;
  HeaderMap headers;
  std::string detour;
  std::string usages_path;

  template <class V>
  void Fields(V& v) {
    WithoutKey<V> listen{v, "detour"};
    static_cast<ListenOptions&>(*this).Fields(listen);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("credential_path", credential_path);
    v.Field("users", users);
    v.Field("headers", headers);
    v.Field("detour", detour);
    v.Field("usages_path", usages_path);
  }
};

struct OCMUser {
  std::string name;
  std::string token;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    v.Field("token", token);
  }
};

// "detour" is the record's own key (the outbound for upstream requests);
// the listen group's key of that name is not read.
struct OCMServiceOptions : ListenOptions, InboundTLSOptionsContainer {
  std::string credential_path;
  std::vector<OCMUser> users;
  HeaderMap headers;
  std::string detour;
  std::string usages_path;

  template <class V>
  void Fields(V& v) {
    WithoutKey<V> listen{v, "detour"};
    static_cast<ListenOptions&>(*this).Fields(listen);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("credential_path", credential_path);
    v.Field("users", users);
    v.Field("headers", headers);
    v.Field("detour", detour);
    v.Field("usages_path", usages_path);
  }
};

}  // namespace quorlane::option
