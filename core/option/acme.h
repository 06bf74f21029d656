// Certificate issuance over ACME for a TLS server, and the DNS-01 challenge
// provider chosen by "provider".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/json/merge.h"
#include "core/option/codec_util.h"
#include "core/option/one_or_many.h"

namespace quorlane::option {

// A key needs both a member and a line in Fields: the defaulted comparison sees members, while a
// visitor sees only what Fields names.
struct ACMEDNS01AliDNSOptions {
  std::string access_key_id;
  std::string access_key_secret;
  std::string region_id;
  std::string security_token;
  template <class V>
  void Fields(V& v) {
    v.Field("access_key_id", access_key_id);
    v.Field("access_key_secret", access_key_secret);
    v.Field("region_id", region_id);
    v.Field("security_token", security_token);
  }
  bool operator==(const ACMEDNS01AliDNSOptions&) const = default;
};

struct ACMEDNS01CloudflareOptions {
  std::string api_token;
  std::string zone_token;
  template <class V>
  void Fields(V& v) {
    v.Field("api_token", api_token);
    v.Field("zone_token", zone_token);
  }
  bool operator==(const ACMEDNS01CloudflareOptions&) const = default;
};

struct ACMEDNS01ACMEDNSOptions {
  std::string username;
  std::string password;
  std::string subdomain;
  std::string server_url;
  template <class V>
  void Fields(V& v) {
    v.Field("username", username);
    v.Field("password", password);
    v.Field("subdomain", subdomain);
    v.Field("server_url", server_url);
  }
  bool operator==(const ACMEDNS01ACMEDNSOptions&) const = default;
};

// "provider" picks which of the three records the other keys fill.
struct ACMEDNS01ChallengeOptions {
  // Matched exactly and in lower case by both DecodeJSON and EncodeJSON. After a decode the two
  // records it does not name hold their defaults.
  std::string provider;
  ACMEDNS01AliDNSOptions alidns_options;
  ACMEDNS01CloudflareOptions cloudflare_options;
  ACMEDNS01ACMEDNSOptions acmedns_options;

  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // Looks at the provider alone, so a value with a filled record but no provider still counts as
  // empty.
  bool IsEmptyJSON() const { return provider.empty(); }
  bool operator==(const ACMEDNS01ChallengeOptions&) const = default;

 private:
  // The one key common to all providers, kept apart so that it can be read before the record type
  // is known and merged with the chosen record on writing.
  struct Header {
    std::string provider;
    template <class V>
    void Fields(V& v) {
      v.Field("provider", provider, json::kAlways);
    }
  };
};

// Reads the object twice: first into Header to learn the provider, then into the record that
// provider selects. Null succeeds and leaves the current value as it is.
inline Error ACMEDNS01ChallengeOptions::DecodeJSON(const json::Value& v, json::DecodeState&) {
  if (v.is_null()) return {};
  // The caller's state is left unnamed; the type check and both reads share this local one.
  json::DecodeState plain = json::DecodeState::Plain(false);
  Header header;
  if (!v.is_object()) return json::MismatchError(v, "object", plain);
  if (Error e = json::Decode(v, header, plain)) return e;
  // Built aside and moved into place at the end, so a failed read keeps the old value. Starting
  // fresh also matters on success: going from "alidns" to "cloudflare" leaves no old access key
  // behind.
  ACMEDNS01ChallengeOptions out;
  out.provider = header.provider;
  Error e;
  if (header.provider == "alidns")
    e = json::DecodeExcluding(v, header, &out.alidns_options, plain);
  else if (header.provider == "cloudflare")
    e = json::DecodeExcluding(v, header, &out.cloudflare_options, plain);
  else if (header.provider == "acmedns")
    e = json::DecodeExcluding(v, header, &out.acmedns_options, plain);
  else
    return Error::New("unknown provider type: " + header.provider);
  if (e) return e;
  *this = std::move(out);
  return {};
}

// Writes the provider and the keys of its own record as one object. Values in the other two
// records are not written.
inline Result<json::Value> ACMEDNS01ChallengeOptions::EncodeJSON(json::EncodeState& state) const {
  Header header{provider};
  // An empty provider has its own message here; DecodeJSON reports an empty name as an unknown
  // provider.
  if (provider.empty()) return Error::New("missing provider type");
  if (provider == "alidns") return json::MergeObjects(state, header, alidns_options);
  if (provider == "cloudflare") return json::MergeObjects(state, header, cloudflare_options);
  if (provider == "acmedns") return json::MergeObjects(state, header, acmedns_options);
  return Error::New("unknown provider type: " + provider);
}

struct ACMEExternalAccountOptions {
  std::string key_id;
  std::string mac_key;
  template <class V>
  void Fields(V& v) {
    v.Field("key_id", key_id);
    v.Field("mac_key", mac_key);
  }
  bool operator==(const ACMEExternalAccountOptions&) const = default;
};

// The settings as plain data: nothing in this record checks one member against another.
struct InboundACMEOptions {
  OneOrMany<std::string> domain;
  std::string data_directory;
  std::string default_server_name;
  std::string email;
  std::string provider;
  bool disable_http_challenge = false;
  bool disable_tls_alpn_challenge = false;
  uint16_t alternative_http_port = 0;
  uint16_t alternative_tls_port = 0;
  // Being optional, an absent account compares unequal to a present one whose keys are both empty.
  std::optional<ACMEExternalAccountOptions> external_account;
  // Presence and content are separate here too: a present challenge without a provider makes its
  // EncodeJSON fail, while an absent one has nothing to encode.
  std::optional<ACMEDNS01ChallengeOptions> dns01_challenge;

  template <class V>
  void Fields(V& v) {
    v.Field("domain", domain);
    v.Field("data_directory", data_directory);
    v.Field("default_server_name", default_server_name);
    v.Field("email", email);
    v.Field("provider", provider);
    v.Field("disable_http_challenge", disable_http_challenge);
    v.Field("disable_tls_alpn_challenge", disable_tls_alpn_challenge);
    v.Field("alternative_http_port", alternative_http_port);
    v.Field("alternative_tls_port", alternative_tls_port);
    v.Field("external_account", external_account);
    v.Field("dns01_challenge", dns01_challenge);
  }
  bool operator==(const InboundACMEOptions&) const = default;
};

}  // namespace quorlane::option
