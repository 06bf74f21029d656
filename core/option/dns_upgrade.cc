// The upgrade of a legacy DNS server entry (one "address" text) into the
// typed record its scheme names.
#include <charconv>
#include <string_view>

#include "core/option/dns.h"
#include "core/option/dns_servers.h"
#include "core/option/url_parts.h"

namespace quorlane::option {
namespace {

// Port 0 means that no usable port was found, which SetServerAddress treats like the default port.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// from_chars reports a value over 65535 as an error, and the end check refuses trailing
// characters. So "5353" gives 5353, while "", "53x" and "70000" all give 0.
uint16_t PortNumber(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

// Strips the brackets only as a pair: "[::1]" becomes "::1", but "[::1" stays as it is.
std::string_view Unbracket(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// "host:port", "[v6]:port" or a host alone (port 0). A port that is no
// number reads as 0.
HostPort SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // A port counts only when ":" directly follows the bracket. "[::1]:853" gives host "::1" and
    // port 853; "[::1]" has nothing after it and takes the return below with port 0.
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':')
      return {std::string(text.substr(1, close - 1)), PortNumber(text.substr(close + 2))};
    return {std::string(Unbracket(text)), 0};
  }
  size_t colon = text.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, so "2001:db8::1" is kept whole
  // instead of losing its last group as a port.
  if (colon == std::string_view::npos || text.find(':') != colon) return {std::string(text), 0};
  return {std::string(text.substr(0, colon)), PortNumber(text.substr(colon + 1))};
}

// Sets "server" and "server_port"; the port is left out when it is the
// kind's default.
Error SetServerAddress(DNSServerAddressOptions& out, std::string_view host_text, uint16_t default_port) {
  HostPort hp = SplitHostPort(host_text);
  // Catches texts such as ":53", and URLs whose host is empty.
  if (hp.host.empty()) return Error::New("invalid server address");
  // A host that parses as an address is stored in the form to_string gives it; other text is taken
  // as a name and kept as written.
  if (auto addr = ParseAddress(hp.host); addr.ok())
    out.server = addr->to_string();
  else
    out.server = hp.host;
  out.server_port = (hp.port == 0 || hp.port == default_port) ? 0 : hp.port;
  return {};
}

// Matches the exact lower-case name, so "refused" gives 5 and "REFUSED" gives nothing, which
// Upgrade reports as an error.
std::optional<int> LegacyRcode(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"success", 0},    {"format_error", 1},    {"server_failure", 2},
      {"name_error", 3}, {"not_implemented", 4}, {"refused", 5},
  };
  for (const auto& [known, code] : kNames)
    if (known == name) return code;
  return std::nullopt;
}

}  // namespace

// Builds the new record completely before touching the entry, so each error return leaves type and
// options as they were. Entries of another type pass through unchanged.
Error DNSServerOptions::Upgrade(const Context& ctx) {
  if (type != kDNSTypeLegacy) return {};
  const auto* legacy = OptionsAs<LegacyDNSServerOptions>();
  if (!legacy) return {};
  const LegacyDNSServerOptions& l = *legacy;

  auto url = ParseURLParts(l.address);
  // True only when url holds a value. The https and h3 kinds can come only from a parsed scheme,
  // which is why their branch may read url->path without a test of its own.
  const bool has_scheme = url && !url->scheme.empty();
  std::string kind;
  if (has_scheme)
    kind = url->scheme;
  else if (l.address == "local")
    kind = "local";
  else if (l.address == "fakeip")
    kind = "fakeip";
  else
    kind = "udp";

  // Filled once with what the udp, tcp, tls, quic, https, h3 and local branches share; each of
  // them then copies the part its own record type has.
  RemoteDNSServerOptions remote;
  remote.detour = l.detour;
  DomainResolveOptions resolver;
  resolver.server = l.address_resolver;
  resolver.strategy = l.address_strategy;
  remote.domain_resolver = resolver;
  remote.fallback_delay = l.address_fallback_delay;
  remote.Legacy = true;
  remote.LegacyStrategy = l.strategy;
  remote.LegacyDefaultDialer = l.detour.empty();
  if (l.client_subnet) remote.LegacyClientSubnet = l.client_subnet->prefix;
  remote.LegacyAddressResolver = l.address_resolver;
  remote.LegacyAddressStrategy = l.address_strategy;
  remote.LegacyAddressFallbackDelay = l.address_fallback_delay;

  const std::string host = has_scheme ? url->host : std::string();
  std::shared_ptr<AnyOptions> record;
  std::string new_type = kind;
  if (kind == "udp" || kind == "tcp") {
    // A UDP address without a scheme has an empty host, so the whole text is parsed instead. "tcp"
    // always comes from a scheme and uses the host.
    const std::string& text = (kind == "udp" && !has_scheme) ? l.address : host;
    if (Error e = SetServerAddress(remote, text, 53)) return e;
    record = MakeOptions(remote);
  } else if (kind == "tls" || kind == "quic") {
    RemoteTLSDNSServerOptions tls;
    // Assigns the base part alone, so the TLS options keep their defaults. It must come before
    // SetServerAddress, or the copy would overwrite the server just set.
    static_cast<RemoteDNSServerOptions&>(tls) = remote;
    if (Error e = SetServerAddress(tls, host, 853)) return e;
    record = MakeOptions(std::move(tls));
  } else if (kind == "https" || kind == "h3") {
    RemoteHTTPSDNSServerOptions https;
    static_cast<RemoteDNSServerOptions&>(https) = remote;
    if (Error e = SetServerAddress(https, host, 443)) return e;
    if (url->path != "/dns-query") https.path = url->path;
    record = MakeOptions(std::move(https));
  } else if (kind == "local") {
    LocalDNSServerOptions local;
    // Takes only the dialer and Legacy members; the server address and the LegacyAddress members
    // have no place in a local record.
    static_cast<RawLocalDNSServerOptions&>(local) = static_cast<const RawLocalDNSServerOptions&>(remote);
    record = MakeOptions(std::move(local));
  } else if (kind == "dhcp") {
    DHCPDNSServerOptions dhcp;
    if (!host.empty() && host != "auto") dhcp.interface = host;
    record = MakeOptions(std::move(dhcp));
  } else if (kind == "fakeip") {
    FakeIPDNSServerOptions fakeip;
    if (auto block = ctx.Value<LegacyDNSFakeIPOptions>()) {
      fakeip.inet4_range = block->inet4_range;
      fakeip.inet6_range = block->inet6_range;
    }
    record = MakeOptions(std::move(fakeip));
  } else if (kind == "rcode") {
    auto code = LegacyRcode(host);
    if (!code) return Error::New("unknown rcode: " + host);
    new_type = kDNSTypeLegacyRcode;
    record = MakeOptions(LegacyRcodeDNSServerOptions{*code});
  } else {
    return Error::New("unsupported DNS server scheme: " + kind);
  }
  type = std::move(new_type);
  // l refers to the legacy record being replaced here, so this has to stay after the last read of
  // l.
  options = std::move(record);
  return {};
}

}  // namespace quorlane::option
