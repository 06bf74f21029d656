// The configuration document: its top-level keys and the plain section
// records below them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/json/codec.h"
#include "core/option/byte_size.h"
#include "core/option/dialer.h"
#include "core/option/domain_resolve.h"
#include "core/option/duration.h"
#include "core/option/fwmark.h"
#include "core/option/network_enums.h"
#include "core/option/one_or_many.h"
#include "core/option/route_items.h"
#include "core/option/server.h"
#include "core/option/typed.h"

namespace quorlane::option {

// Defines the tree that a configuration document decodes into, from the top-level Options down to
// the log, time, certificate, route and experimental sections. Each record lists its keys in
// Fields, and the JSON layer walks that list. A member left out of Fields is runtime state that no
// document can set. Most sections are optional members, so a missing section can be told from one
// that is present with default values. Options and CertificateOptions add their own decoding step
// around the plain record read.
struct LogOptions {
  bool disabled = false;
  std::string level;
  std::string output;
  bool timestamp = false;
  // Missing from Fields on purpose of its role: a document cannot set it, and it is not written
  // out.
  bool DisableColor = false;  // set by the code that builds the core

  template <class V>
  void Fields(V& v) {
    v.Field("disabled", disabled);
    v.Field("level", level);
    v.Field("output", output);
    v.Field("timestamp", timestamp);
  }
};

// Inherits the server address and dial settings, so their keys sit beside enabled and interval in
// the same object instead of in a nested one.
struct NTPOptions : ServerOptions, DialerOptions {
  bool enabled = false;
  DurationString interval;
  bool write_to_system = false;

  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("interval", interval);
    v.Field("write_to_system", write_to_system);
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Embed(static_cast<DialerOptions&>(*this));
  }
};

// Read leniently; an empty store means the system's.
struct CertificateOptions {
  // Decoding replaces an empty value with "system", and encoding drops "system" again. A record
  // built in code stays empty until something sets it.
  std::string store;
  // This and the two path lists below accept one bare text or a list of texts.
  OneOrMany<std::string> certificate;
  OneOrMany<std::string> certificate_path;
  OneOrMany<std::string> certificate_directory_path;

  template <class V>
  void Fields(V& v) {
    v.Field("store", store);
    v.Field("certificate", certificate);
    v.Field("certificate_path", certificate_path);
    v.Field("certificate_directory_path", certificate_directory_path);
  }
  // Reads with a fresh state of its own instead of the caller's, and returns the first soft error
  // found in it.
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

// The legacy geo database records, kept only so old keys read.
struct GeoIPOptions {
  std::string path;
  std::string download_url;
  std::string download_detour;
  template <class V>
  void Fields(V& v) {
    v.Field("path", path);
    v.Field("download_url", download_url);
    v.Field("download_detour", download_detour);
  }
};
// Inherits Fields, so it has exactly the keys of GeoIPOptions while remaining a type of its own.
struct GeositeOptions : GeoIPOptions {};

// Holds the rules and rule sets together with the defaults for routing. The rules are a vector, so
// they keep the order in which the document gives them.
struct RouteOptions {
  std::optional<GeoIPOptions> geoip;
  std::optional<GeositeOptions> geosite;
  std::vector<Rule> rules;
  std::vector<RuleSet> rule_set;
  // The word final is special to C++ only in certain places, so it is a valid member name and
  // matches the key.
  std::string final;
  bool find_process = false;
  bool auto_detect_interface = false;
  bool override_android_vpn = false;
  std::string default_interface;
  FwMark default_mark;
  std::optional<DomainResolveOptions> default_domain_resolver;
  // Optional, so a strategy left out differs from one explicitly set to the default, which its
  // codec counts as empty.
  std::optional<NetworkStrategy> default_network_strategy;
  // Takes one interface type name or a list of them; an unknown name is an error from the
  // InterfaceType codec.
  OneOrMany<InterfaceType> default_network_type;
  OneOrMany<InterfaceType> default_fallback_network_type;
  DurationString default_fallback_delay;

  template <class V>
  void Fields(V& v) {
    v.Field("geoip", geoip);
    v.Field("geosite", geosite);
    v.Field("rules", rules);
    v.Field("rule_set", rule_set);
    v.Field("final", final);
    v.Field("find_process", find_process);
    v.Field("auto_detect_interface", auto_detect_interface);
    v.Field("override_android_vpn", override_android_vpn);
    v.Field("default_interface", default_interface);
    v.Field("default_mark", default_mark);
    v.Field("default_domain_resolver", default_domain_resolver);
    v.Field("default_network_strategy", default_network_strategy);
    v.Field("default_network_type", default_network_type);
    v.Field("default_fallback_network_type", default_fallback_network_type);
    v.Field("default_fallback_delay", default_fallback_delay);
  }
};

// The cache file's own section. Its cache_id and store_fakeip keys also exist among the legacy
// keys of ClashAPIOptions, but they fill separate members.
struct CacheFileOptions {
  bool enabled = false;
  std::string path;
  std::string cache_id;
  bool store_fakeip = false;
  bool store_rdrc = false;
  DurationString rdrc_timeout;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("path", path);
    v.Field("cache_id", cache_id);
    v.Field("store_fakeip", store_fakeip);
    v.Field("store_rdrc", store_rdrc);
    v.Field("rdrc_timeout", rdrc_timeout);
  }
};

// Mixes current keys, legacy keys and one runtime member. When adding a key, extend Fields too;
// when adding runtime state, leave it out, as with ModeList.
struct ClashAPIOptions {
  std::string external_controller;
  std::string external_ui;
  std::string external_ui_download_url;
  std::string external_ui_download_detour;
  std::string secret;
  std::string default_mode;
  std::vector<std::string> ModeList;  // filled by the core, never read or written
  OneOrMany<std::string> access_control_allow_origin;
  bool access_control_allow_private_network = false;
  // Legacy keys.
  std::string cache_file;
  // Shares its key name with CacheFileOptions::cache_id; no code in this record copies one to the
  // other.
  std::string cache_id;
  bool store_mode = false;
  bool store_selected = false;
  bool store_fakeip = false;

  template <class V>
  void Fields(V& v) {
    v.Field("external_controller", external_controller);
    v.Field("external_ui", external_ui);
    v.Field("external_ui_download_url", external_ui_download_url);
    v.Field("external_ui_download_detour", external_ui_download_detour);
    v.Field("secret", secret);
    v.Field("default_mode", default_mode);
    v.Field("access_control_allow_origin", access_control_allow_origin);
    v.Field("access_control_allow_private_network", access_control_allow_private_network);
    v.Field("cache_file", cache_file);
    v.Field("cache_id", cache_id);
    v.Field("store_mode", store_mode);
    v.Field("store_selected", store_selected);
    v.Field("store_fakeip", store_fakeip);
  }
};

// The three lists hold plain texts. Decoding does not compare them with the tags of the configured
// inbounds and outbounds.
struct V2RayStatsServiceOptions {
  bool enabled = false;
  std::vector<std::string> inbounds;
  std::vector<std::string> outbounds;
  std::vector<std::string> users;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("inbounds", inbounds);
    v.Field("outbounds", outbounds);
    v.Field("users", users);
  }
};

struct V2RayAPIOptions {
  std::string listen;
  // Unset when the stats key is absent, which differs from a section present with enabled false.
  std::optional<V2RayStatsServiceOptions> stats;
  template <class V>
  void Fields(V& v) {
    v.Field("listen", listen);
    v.Field("stats", stats);
  }
};

struct DebugOptions {
  std::string listen;
  // The numeric and boolean settings here are optional because zero and false are meaningful
  // values: gc_percent 0 must stay distinct from gc_percent not given.
  std::optional<int64_t> gc_percent;
  std::optional<int64_t> max_stack;
  std::optional<int64_t> max_threads;
  // Has three states: not given, false and true. Test has_value() before reading it, since a plain
  // truth test of the optional says only whether it was given.
  std::optional<bool> panic_on_fault;
  std::string trace_back;
  std::optional<MemorySize> memory_limit;
  std::optional<bool> oom_killer;
  template <class V>
  void Fields(V& v) {
    v.Field("listen", listen);
    v.Field("gc_percent", gc_percent);
    v.Field("max_stack", max_stack);
    v.Field("max_threads", max_threads);
    v.Field("panic_on_fault", panic_on_fault);
    v.Field("trace_back", trace_back);
    v.Field("memory_limit", memory_limit);
    v.Field("oom_killer", oom_killer);
  }
};

// Groups four independent sections. Each is optional, so code must check that a section is present
// before using its members.
struct ExperimentalOptions {
  std::optional<CacheFileOptions> cache_file;
  std::optional<ClashAPIOptions> clash_api;
  std::optional<V2RayAPIOptions> v2ray_api;
  std::optional<DebugOptions> debug;
  template <class V>
  void Fields(V& v) {
    v.Field("cache_file", cache_file);
    v.Field("clash_api", clash_api);
    v.Field("v2ray_api", v2ray_api);
    v.Field("debug", debug);
  }
};

// The root of the tree. Inbounds, outbounds and endpoints keep their document order, which matters
// because an untagged entry is identified by its position when tags are checked.
struct Options {
  std::string schema;
  std::optional<LogOptions> log;
  std::optional<DNSOptions> dns;
  std::optional<NTPOptions> ntp;
  std::optional<CertificateOptions> certificate;
  std::vector<Endpoint> endpoints;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::optional<RouteOptions> route;
  std::vector<Service> services;
  std::optional<ExperimentalOptions> experimental;
  // The document as the decoder received it, comments removed; never written.
  std::string RawMessage;

  template <class V>
  void Fields(V& v) {
    // The key starts with a dollar sign, which standard C++ does not allow in identifiers, so the
    // member drops it.
    v.Field("$schema", schema);
    v.Field("log", log);
    v.Field("dns", dns);
    v.Field("ntp", ntp);
    v.Field("certificate", certificate);
    v.Field("endpoints", endpoints);
    v.Field("inbounds", inbounds);
    v.Field("outbounds", outbounds);
    v.Field("route", route);
    v.Field("services", services);
    v.Field("experimental", experimental);
  }
  // Decodes strictly, then checks the tags.
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  // Writes the keys of Fields as they stand and does not repeat the tag check, so a tree changed
  // in code can be written with duplicate tags that DecodeJSON would refuse.
  Result<json::Value> EncodeJSON(json::EncodeState& state) const { return json::WriteRecord(*this, state); }
};

// Reads one configuration document. The context must carry the option
// registries; a deprecation collector in it receives the notes.
Result<Options> ReadConfigDocument(const Context& ctx, std::string_view document);
// Writes a decoded tree back as JSON.
Result<std::string> WriteConfigDocument(const Context& ctx, const Options& options);

}  // namespace quorlane::option
