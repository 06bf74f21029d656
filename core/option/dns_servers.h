// Records of the DNS server types. The fields that are no keys are set only
// when a legacy server entry is upgraded to one of these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/option/dialer.h"
#include "core/option/domain_strategy.h"
#include "core/option/duration.h"
#include "core/option/header_map.h"
#include "core/option/netip.h"
#include "core/option/one_or_many.h"
#include "core/option/ordered_object.h"
#include "core/option/tls.h"

namespace quorlane::option {

// Fields hands on the dialer keys alone, so the four Legacy members exist only in memory: a record
// built from JSON through Fields keeps their defaults.
struct RawLocalDNSServerOptions : DialerOptions {
  bool Legacy = false;
  DomainStrategy LegacyStrategy = DomainStrategy::kAsIs;
  // Upgrade sets this when the legacy entry has an empty detour.
  bool LegacyDefaultDialer = false;
  std::optional<Prefix> LegacyClientSubnet;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
  }
};

struct DNSServerAddressOptions {
  std::string server;
  uint16_t server_port = 0;

  template <class V>
  void Fields(V& v) {
    v.Field("server", server, json::kAlways);
    v.Field("server_port", server_port);
  }
};

// "tcp" and "udp".
struct RemoteDNSServerOptions : RawLocalDNSServerOptions, DNSServerAddressOptions {
  // Upgrade writes the same three values to domain_resolver and fallback_delay of the dialer part,
  // so a change to one set has to be made to the other.
  std::string LegacyAddressResolver;
  DomainStrategy LegacyAddressStrategy = DomainStrategy::kAsIs;
  DurationString LegacyAddressFallbackDelay;

  template <class V>
  void Fields(V& v) {
    // Each cast names the base whose keys are wanted; passing *this would name this struct again,
    // because its own Fields hides those of both bases.
    v.Embed(static_cast<RawLocalDNSServerOptions&>(*this));
    v.Embed(static_cast<DNSServerAddressOptions&>(*this));
  }
};

// "tls" and "quic".
struct RemoteTLSDNSServerOptions : RemoteDNSServerOptions, OutboundTLSOptionsContainer {
  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<RemoteDNSServerOptions&>(*this));
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
  }
};

// "https" and "h3".
struct RemoteHTTPSDNSServerOptions : RemoteTLSDNSServerOptions {
  // Upgrade leaves this empty when the legacy URL has the path "/dns-query" and copies any other
  // path.
  std::string path;
  std::string method;
  HeaderMap headers;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<RemoteTLSDNSServerOptions&>(*this));
    v.Field("path", path);
    v.Field("method", method);
    v.Field("headers", headers);
  }
};

struct HostsDNSServerOptions {
  OneOrMany<std::string> path;
  // The optional keeps an absent table apart from one that is present but empty.
  std::optional<OrderedObject<std::string, OneOrMany<AddressValue>>> predefined;

  template <class V>
  void Fields(V& v) {
    v.Field("path", path);
    v.Field("predefined", predefined);
  }
};

struct LocalDNSServerOptions : RawLocalDNSServerOptions {
  bool prefer_go = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<RawLocalDNSServerOptions&>(*this));
    v.Field("prefer_go", prefer_go);
  }
};

// Has no dialer part. For a legacy entry, Upgrade copies both ranges from the
// LegacyDNSFakeIPOptions found in the context, and they stay unset when there is none.
struct FakeIPDNSServerOptions {
  std::optional<PrefixValue> inet4_range;
  std::optional<PrefixValue> inet6_range;

  template <class V>
  void Fields(V& v) {
    v.Field("inet4_range", inet4_range);
    v.Field("inet6_range", inet6_range);
  }
};

// Answers through the resolved service tagged `service`.
struct ResolvedDNSServerOptions {
  std::string service;
  bool accept_default_resolvers = false;

  template <class V>
  void Fields(V& v) {
    v.Field("service", service, json::kAlways);
    v.Field("accept_default_resolvers", accept_default_resolvers);
  }
};

struct DHCPDNSServerOptions : LocalDNSServerOptions {
  // Empty after an upgrade when the legacy address had no host or the host "auto".
  std::string interface;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<LocalDNSServerOptions&>(*this));
    v.Field("interface", interface);
  }
};

}  // namespace quorlane::option
