// TLS settings of a server (inbound) and of a client (outbound), with their
// ECH, REALITY, uTLS and ACME parts.
#pragma once

#include <optional>
#include <string>

#include "core/option/acme.h"
#include "core/option/base64_bytes.h"
#include "core/option/dialer.h"
#include "core/option/duration.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"
#include "core/option/tls_enums.h"

namespace quorlane::option {

// The key can be given inline or by path; the record holds both and leaves the choice to the code
// that builds the TLS configuration.
struct InboundECHOptions {
  bool enabled = false;
  OneOrMany<std::string> key;
  std::string key_path;
  bool pq_signature_schemes_enabled = false;    // legacy, refused by the TLS layer
  bool dynamic_record_sizing_disabled = false;  // legacy, refused by the TLS layer
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("key", key);
    v.Field("key_path", key_path);
    // The legacy keys are still read so that their values reach the TLS layer, which refuses them;
    // dropped from this list, they would no longer get that far.
    v.Field("pq_signature_schemes_enabled", pq_signature_schemes_enabled);
    v.Field("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled);
  }
  // The defaulted comparison picks up a new member by itself, but Fields does not: without its own
  // line there, a member is neither read nor written.
  bool operator==(const InboundECHOptions&) const = default;
};

// Counterpart of InboundECHOptions with a config in place of a key. The two are separate types, so
// a change to the shared legacy flags has to be made in both.
struct OutboundECHOptions {
  bool enabled = false;
  OneOrMany<std::string> config;
  std::string config_path;
  std::string query_server_name;
  bool pq_signature_schemes_enabled = false;    // legacy, refused by the TLS layer
  bool dynamic_record_sizing_disabled = false;  // legacy, refused by the TLS layer
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("config", config);
    v.Field("config_path", config_path);
    v.Field("query_server_name", query_server_name);
    v.Field("pq_signature_schemes_enabled", pq_signature_schemes_enabled);
    v.Field("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled);
  }
  bool operator==(const OutboundECHOptions&) const = default;
};

// The server whose handshake a REALITY server borrows, and how to reach it.
struct InboundRealityHandshakeOptions : ServerOptions, DialerOptions {
  template <class V>
  void Fields(V& v) {
    // Both groups are spliced into the "handshake" object itself, so the server's address and the
    // dial keys are siblings there.
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Embed(static_cast<DialerOptions&>(*this));
  }
  // Compares the base classes, so ServerOptions and DialerOptions must both stay comparable.
  bool operator==(const InboundRealityHandshakeOptions&) const = default;
};

struct InboundRealityOptions {
  bool enabled = false;
  // Held by value, not as an optional: without the key it is a default record with an empty server
  // and port 0.
  InboundRealityHandshakeOptions handshake;
  std::string private_key;
  // A list on this side, while a client holds a single short_id string.
  OneOrMany<std::string> short_id;
  DurationString max_time_difference;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("handshake", handshake);
    v.Field("private_key", private_key);
    v.Field("short_id", short_id);
    v.Field("max_time_difference", max_time_difference);
  }
  bool operator==(const InboundRealityOptions&) const = default;
};

struct OutboundRealityOptions {
  bool enabled = false;
  std::string public_key;
  std::string short_id;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("public_key", public_key);
    v.Field("short_id", short_id);
  }
  bool operator==(const OutboundRealityOptions&) const = default;
};

// The two fields are independent: a fingerprint given while enabled is false is kept, and its name
// is not checked here.
struct OutboundUTLSOptions {
  bool enabled = false;
  std::string fingerprint;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("fingerprint", fingerprint);
  }
  bool operator==(const OutboundUTLSOptions&) const = default;
};

// Plain data with no checks across fields: inline and path forms of the same item, or a
// min_version above max_version, can stand together here and are left to the code that uses the
// record.
struct InboundTLSOptions {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  OneOrMany<std::string> alpn;
  std::string min_version;
  std::string max_version;
  OneOrMany<std::string> cipher_suites;
  OneOrMany<CurvePreference> curve_preferences;
  OneOrMany<std::string> certificate;
  std::string certificate_path;
  // The value for an absent key, written as "no" in the name table of tls_enums.cc.
  ClientAuthType client_authentication = ClientAuthType::kNo;
  OneOrMany<std::string> client_certificate;
  // Takes several paths, whereas the outbound key of the same name is a single string, so code for
  // one record does not carry over to the other.
  OneOrMany<std::string> client_certificate_path;
  OneOrMany<Base64Bytes> client_certificate_public_key_sha256;
  OneOrMany<std::string> key;
  std::string key_path;
  bool kernel_tx = false;
  bool kernel_rx = false;
  // For this and the next two parts, presence and activation are separate: an empty "ech" object
  // can give an engaged optional whose enabled is still false. Test both.
  std::optional<InboundACMEOptions> acme;
  std::optional<InboundECHOptions> ech;
  std::optional<InboundRealityOptions> reality;

  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("server_name", server_name);
    v.Field("insecure", insecure);
    v.Field("alpn", alpn);
    v.Field("min_version", min_version);
    v.Field("max_version", max_version);
    v.Field("cipher_suites", cipher_suites);
    v.Field("curve_preferences", curve_preferences);
    v.Field("certificate", certificate);
    v.Field("certificate_path", certificate_path);
    v.Field("client_authentication", client_authentication);
    v.Field("client_certificate", client_certificate);
    v.Field("client_certificate_path", client_certificate_path);
    v.Field("client_certificate_public_key_sha256", client_certificate_public_key_sha256);
    v.Field("key", key);
    v.Field("key_path", key_path);
    v.Field("kernel_tx", kernel_tx);
    v.Field("kernel_rx", kernel_rx);
    v.Field("acme", acme);
    v.Field("ech", ech);
    v.Field("reality", reality);
  }
  bool operator==(const InboundTLSOptions&) const = default;
};

// Shares many key names with InboundTLSOptions but no base class, so a common setting has to be
// added to both records, in the members and in Fields. Settings such as disable_sni, the fragment
// keys and utls exist on this side only.
struct OutboundTLSOptions {
  bool enabled = false;
  bool disable_sni = false;
  std::string server_name;
  bool insecure = false;
  OneOrMany<std::string> alpn;
  std::string min_version;
  std::string max_version;
  OneOrMany<std::string> cipher_suites;
  OneOrMany<CurvePreference> curve_preferences;
  OneOrMany<std::string> certificate;
  std::string certificate_path;
  OneOrMany<Base64Bytes> certificate_public_key_sha256;
  OneOrMany<std::string> client_certificate;
  std::string client_certificate_path;
  // The client's own key, paired with client_certificate; the inbound record calls its server key
  // just "key".
  OneOrMany<std::string> client_key;
  std::string client_key_path;
  // fragment and record_fragment are separate switches; the record allows either, both or neither,
  // and keeps the fallback delay whatever they are.
  bool fragment = false;
  DurationString fragment_fallback_delay;
  bool record_fragment = false;
  bool kernel_tx = false;
  bool kernel_rx = false;
  std::optional<OutboundECHOptions> ech;
  std::optional<OutboundUTLSOptions> utls;
  std::optional<OutboundRealityOptions> reality;

  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("disable_sni", disable_sni);
    v.Field("server_name", server_name);
    v.Field("insecure", insecure);
    v.Field("alpn", alpn);
    v.Field("min_version", min_version);
    v.Field("max_version", max_version);
    v.Field("cipher_suites", cipher_suites);
    v.Field("curve_preferences", curve_preferences);
    v.Field("certificate", certificate);
    v.Field("certificate_path", certificate_path);
    v.Field("certificate_public_key_sha256", certificate_public_key_sha256);
    v.Field("client_certificate", client_certificate);
    v.Field("client_certificate_path", client_certificate_path);
    v.Field("client_key", client_key);
    v.Field("client_key_path", client_key_path);
    v.Field("fragment", fragment);
    v.Field("fragment_fallback_delay", fragment_fallback_delay);
    v.Field("record_fragment", record_fragment);
    v.Field("kernel_tx", kernel_tx);
    v.Field("kernel_rx", kernel_rx);
    v.Field("ech", ech);
    v.Field("utls", utls);
    v.Field("reality", reality);
  }
  bool operator==(const OutboundTLSOptions&) const = default;
};

// Base for records that accept a "tls" object. Embedding it adds that single key, so names such as
// "enabled" or "key" inside it cannot clash with the record's own.
struct InboundTLSOptionsContainer {
  std::optional<InboundTLSOptions> tls;
  template <class V>
  void Fields(V& v) {
    v.Field("tls", tls);
  }
  // Despite its name it moves nothing out. The reference is to the member, so it shows later
  // replacements and must not outlive the record.
  const std::optional<InboundTLSOptions>& TakeInboundTLSOptions() const { return tls; }
  // Taken by value, so an argument that came from TakeInboundTLSOptions is copied before tls is
  // overwritten. std::nullopt removes the settings.
  void ReplaceInboundTLSOptions(std::optional<InboundTLSOptions> options) { tls = std::move(options); }
};

// Declares a member and a key named "tls" like the inbound container; a record that inherited both
// would have an ambiguous member and the key twice.
struct OutboundTLSOptionsContainer {
  std::optional<OutboundTLSOptions> tls;
  template <class V>
  void Fields(V& v) {
    v.Field("tls", tls);
  }
  // Gives a reference to the member, as on the inbound side; copy the value if it is to be changed
  // and put back with ReplaceOutboundTLSOptions.
  const std::optional<OutboundTLSOptions>& TakeOutboundTLSOptions() const { return tls; }
  void ReplaceOutboundTLSOptions(std::optional<OutboundTLSOptions> options) { tls = std::move(options); }
};

}  // namespace quorlane::option
