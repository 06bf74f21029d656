// V2RayTransportOptions: the transport a V2Ray-style protocol runs over,
// chosen by "type"; the chosen record's keys stand beside it.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/json/merge.h"
#include "core/option/duration.h"
#include "core/option/header_map.h"
#include "core/option/one_or_many.h"

namespace quorlane::option {

// Holds one record per transport and a wrapper that picks among them by its "type" text. Visit
// maps the text to a member, and both decoding and encoding go through it, so the two directions
// know the same set of types. The wrapper keeps all the records side by side, but only the chosen
// one is read or written.
struct V2RayHTTPOptions {
  OneOrMany<std::string> host;
  std::string path;
  std::string method;
  HeaderMap headers;
  DurationString idle_timeout;
  DurationString ping_timeout;
  template <class V>
  void Fields(V& v) {
    v.Field("host", host);
    v.Field("path", path);
    v.Field("method", method);
    v.Field("headers", headers);
    v.Field("idle_timeout", idle_timeout);
    v.Field("ping_timeout", ping_timeout);
  }
  bool operator==(const V2RayHTTPOptions&) const = default;
};

struct V2RayWebsocketOptions {
  std::string path;
  HeaderMap headers;
  uint32_t max_early_data = 0;
  std::string early_data_header_name;
  template <class V>
  void Fields(V& v) {
    v.Field("path", path);
    v.Field("headers", headers);
    v.Field("max_early_data", max_early_data);
    v.Field("early_data_header_name", early_data_header_name);
  }
  bool operator==(const V2RayWebsocketOptions&) const = default;
};

// Has no keys, but still exists so that Visit can treat "quic" like the other types.
struct V2RayQUICOptions {
  template <class V>
  void Fields(V&) {}
  bool operator==(const V2RayQUICOptions&) const = default;
};

struct V2RayGRPCOptions {
  std::string service_name;
  DurationString idle_timeout;
  DurationString ping_timeout;
  bool permit_without_stream = false;
  bool force_lite = false;  // not a key: set by code
  template <class V>
  void Fields(V& v) {
    v.Field("service_name", service_name);
    v.Field("idle_timeout", idle_timeout);
    v.Field("ping_timeout", ping_timeout);
    v.Field("permit_without_stream", permit_without_stream);
  }
  // Compares force_lite too, so a record with it set does not equal its copy read back from JSON,
  // where the flag is lost.
  bool operator==(const V2RayGRPCOptions&) const = default;
};

struct V2RayHTTPUpgradeOptions {
  std::string host;
  std::string path;
  HeaderMap headers;
  template <class V>
  void Fields(V& v) {
    v.Field("host", host);
    v.Field("path", path);
    v.Field("headers", headers);
  }
  bool operator==(const V2RayHTTPUpgradeOptions&) const = default;
};

struct V2RayTransportOptions {
  std::string type;  // "http", "ws", "quic", "grpc" or "httpupgrade"
  V2RayHTTPOptions http_options;
  V2RayWebsocketOptions websocket_options;
  V2RayQUICOptions quic_options;
  V2RayGRPCOptions grpc_options;
  V2RayHTTPUpgradeOptions httpupgrade_options;

  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  bool IsEmptyJSON() const { return type.empty(); }
  bool operator==(const V2RayTransportOptions&) const = default;

 private:
  struct Header {
    std::string type;
    template <class V>
    void Fields(V& v) {
      v.Field("type", type, json::kAlways);
    }
  };
  // Calls `fn` with the record that `type` selects; false when none does.
  template <typename Self, typename Fn>
  static bool Visit(Self& self, const std::string& type, Fn&& fn) {
    // The comma drops whatever fn returns and yields true, so the result says only that the type
    // was known. Errors have to leave through fn's captures. A new transport needs a member and a
    // line here.
    if (type == "http") return fn(self.http_options), true;
    if (type == "ws") return fn(self.websocket_options), true;
    if (type == "quic") return fn(self.quic_options), true;
    if (type == "grpc") return fn(self.grpc_options), true;
    if (type == "httpupgrade") return fn(self.httpupgrade_options), true;
    return false;
  }
};

// For {"type": "ws", "path": "/x"} the header gives "ws", Visit picks websocket_options, and its
// path becomes "/x". Null leaves the current value as it is. The caller's state is not used; the
// nested decodes share a plain one made here.
inline Error V2RayTransportOptions::DecodeJSON(const json::Value& v, json::DecodeState&) {
  if (v.is_null()) return {};
  json::DecodeState plain = json::DecodeState::Plain(false);
  if (!v.is_object()) return json::MismatchError(v, "object", plain);
  Header header;
  if (Error e = json::Decode(v, header, plain)) return e;
  // Filled on the side and moved in at the end, so an error leaves the old value whole, and a
  // success also resets the records that were not chosen.
  V2RayTransportOptions out;
  out.type = header.type;
  Error e;
  // The header is passed along so that "type" is not handed to the record as one of its own keys.
  bool known = Visit(out, header.type, [&](auto& record) { e = json::DecodeExcluding(v, header, &record, plain); });
  // Tested before e, because for an unknown type the lambda never ran and e is still empty. A
  // missing "type" ends here too, with nothing after the colon.
  if (!known) return Error::New("unknown transport type: " + header.type);
  if (e) return e;
  *this = std::move(out);
  return {};
}

inline Result<json::Value> V2RayTransportOptions::EncodeJSON(json::EncodeState& state) const {
  if (type.empty()) return Error::New("missing transport type");
  Header header{type};
  // Starts empty and is filled inside the lambda. It may be dereferenced only after known has been
  // checked, since an unknown type leaves it without a value.
  std::optional<Result<json::Value>> written;
  bool known = Visit(*this, type, [&](const auto& record) { written = json::MergeObjects(state, header, record); });
  if (!known) return Error::New("unknown transport type: " + type);
  return std::move(*written);
}

}  // namespace quorlane::option
