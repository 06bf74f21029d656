/*
 * Builds the table of DNS server types, tying each type name to the options struct it is
 * configured with and to the function that makes its transport. Each call returns a new registry,
 * so callers do not share one through this function. Types without a transport here are entered as
 * stubs, with a message in place of the constructor.
 */
#include "core/include/registry.h"

#include "core/dns/fakeip/transport.h"
#include "core/dns/hosts/transport.h"
#include "core/dns/local/transport.h"
#include "core/dns/transport/h3.h"
#include "core/dns/transport/https.h"
#include "core/dns/transport/quic.h"
#include "core/dns/transport/tcp.h"
#include "core/dns/transport/tls.h"
#include "core/dns/transport/udp.h"
#include "core/include/pending.h"
#include "core/include/records.h"

namespace quorlane::include {

std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry() {
  auto r = std::make_shared<adapter::DNSTransportRegistry>();
  using namespace option;
  r->Register<RemoteDNSServerOptions>("tcp", dns::NewTCP);
  r->Register<RemoteDNSServerOptions>("udp", dns::NewUDP);
  // Shares its options struct with "quic", as "https" does with "h3"; a change to either struct
  // affects both types.
  r->Register<RemoteTLSDNSServerOptions>("tls", dns::NewTLS);
  r->Register<RemoteHTTPSDNSServerOptions>("https", dns::NewHTTPS);
  r->Register<HostsDNSServerOptions>("hosts", dns::hosts::NewTransport);
  r->Register<LocalDNSServerOptions>("local", dns::local::NewTransport);
  r->Register<FakeIPDNSServerOptions>("fakeip", dns::fakeip::NewTransport);
  // The options type is still named for a stub.
  r->RegisterStub<ResolvedDNSServerOptions>("resolved", "resolved DNS server is only supported on Linux");
  r->Register<RemoteTLSDNSServerOptions>("quic", dns::NewQUIC);
  r->Register<RemoteHTTPSDNSServerOptions>("h3", dns::NewHTTP3);
  r->RegisterStub<DHCPDNSServerOptions>("dhcp", "DHCP is not included in this build, rebuild with -tags with_dhcp");
  r->RegisterStub<TailscaleDNSServerOptions>(
      "tailscale", "Tailscale is not included in this build, rebuild with -tags with_tailscale");
  return r;
}

}  // namespace quorlane::include
