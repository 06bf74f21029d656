#include "core/include/registry.h"

#include "core/include/pending.h"
#include "core/include/records.h"

namespace quorlane::include {

std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry() {
  auto r = std::make_shared<adapter::DNSTransportRegistry>();
  using namespace option;
  Pending<RemoteDNSServerOptions>(*r, "dns server", "tcp");
  Pending<RemoteDNSServerOptions>(*r, "dns server", "udp");
  Pending<RemoteTLSDNSServerOptions>(*r, "dns server", "tls");
  Pending<RemoteHTTPSDNSServerOptions>(*r, "dns server", "https");
  Pending<HostsDNSServerOptions>(*r, "dns server", "hosts");
  Pending<LocalDNSServerOptions>(*r, "dns server", "local");
  Pending<FakeIPDNSServerOptions>(*r, "dns server", "fakeip");
  r->RegisterStub<ResolvedDNSServerOptions>("resolved", "resolved DNS server is only supported on Linux");
  Pending<RemoteTLSDNSServerOptions>(*r, "dns server", "quic");
  Pending<RemoteHTTPSDNSServerOptions>(*r, "dns server", "h3");
  r->RegisterStub<DHCPDNSServerOptions>("dhcp", "DHCP is not included in this build, rebuild with -tags with_dhcp");
  r->RegisterStub<TailscaleDNSServerOptions>("tailscale",
                                             "Tailscale is not included in this build, rebuild with -tags with_tailscale");
  return r;
}

}  // namespace quorlane::include
