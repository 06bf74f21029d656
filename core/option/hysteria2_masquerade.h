// Hysteria2Masquerade: what a Hysteria2 server shows to clients that do not
// authenticate: files, a proxied site or a fixed reply.
#pragma once

#include <string>

#include "core/common/json/merge.h"
#include "core/option/header_map.h"

namespace quorlane::option {

struct Hysteria2MasqueradeFile {
  std::string directory;
  template <class V>
  void Fields(V& v) {
    v.Field("directory", directory);
  }
  bool operator==(const Hysteria2MasqueradeFile&) const = default;
};

struct Hysteria2MasqueradeProxy {
  std::string url;
  bool rewrite_host = false;
  template <class V>
  void Fields(V& v) {
    v.Field("url", url);
    v.Field("rewrite_host", rewrite_host);
  }
  bool operator==(const Hysteria2MasqueradeProxy&) const = default;
};

struct Hysteria2MasqueradeString {
  int status_code = 0;
  HeaderMap headers;
  std::string content;
  template <class V>
  void Fields(V& v) {
    v.Field("status_code", status_code);
    v.Field("headers", headers);
    v.Field("content", content);
  }
  bool operator==(const Hysteria2MasqueradeString&) const = default;
};

struct Hysteria2Masquerade {
  std::string type;  // "file", "proxy" or "string"
  Hysteria2MasqueradeFile file_options;
  Hysteria2MasqueradeProxy proxy_options;
  Hysteria2MasqueradeString string_options;

  // A URL text ("file:///dir", "https://site") or the object form.
  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  bool IsEmptyJSON() const { return type.empty(); }
  bool operator==(const Hysteria2Masquerade&) const = default;
};

}  // namespace quorlane::option
