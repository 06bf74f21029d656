/*
 * Builds the five type registries and puts them into a context. Each builder returns a new
 * registry whose names are bound either to a factory or, through RegisterStub, to a message for a
 * type that cannot be constructed. WithRegistries runs the builders for the kinds its context
 * lacks and stores each result twice, under the creation interface and under the options
 * interface. Decoding options and creating components thus work from the same object.
 */
#include "core/include/registry.h"

#include <fmt/format.h>

#include "core/common/service/registry.h"
#include "core/dns/fakeip/transport.h"
#include "core/dns/hosts/transport.h"
#include "core/dns/local/transport.h"
#include "core/dns/transport/tcp.h"
#include "core/dns/transport/udp.h"
#include "core/include/records.h"
#include "core/protocol/block/outbound.h"
#include "core/protocol/direct/inbound.h"
#include "core/protocol/direct/outbound.h"
#include "core/protocol/group/selector.h"
#include "core/protocol/http/inbound.h"
#include "core/protocol/http/outbound.h"
#include "core/protocol/mixed/inbound.h"
#include "core/protocol/socks/inbound.h"
#include "core/protocol/socks/outbound.h"

namespace quorlane::include {
namespace {

// Binds a type whose component is not constructed by this build yet.
template <typename T, typename Registry>
void Pending(Registry& registry, const char* kind, const std::string& name) {
  // The kind serves only to word the message: "inbound" and "tun" give "inbound type tun is not
  // available in this build". The option record is still passed on as T.
  registry.template RegisterStub<T>(name, fmt::format("{} type {} is not available in this build", kind, name));
}

}  // namespace

// Only direct, socks, http and mixed are bound to factories here; the other names lead to a
// message. A type moves from Pending to Register by gaining a factory, while its name and option
// record stay as they are.
std::shared_ptr<adapter::InboundRegistry> InboundRegistry() {
  auto r = std::make_shared<adapter::InboundRegistry>();
  using namespace option;
  Pending<TunInboundOptions>(*r, "inbound", "tun");
  Pending<RedirectInboundOptions>(*r, "inbound", "redirect");
  Pending<TProxyInboundOptions>(*r, "inbound", "tproxy");
  r->Register<DirectInboundOptions>("direct", direct::NewInbound);
  r->Register<SocksInboundOptions>("socks", socks::NewInbound);
  r->Register<HTTPMixedInboundOptions>("http", http::NewInbound);
  r->Register<HTTPMixedInboundOptions>("mixed", mixed::NewInbound);
  Pending<ShadowsocksInboundOptions>(*r, "inbound", "shadowsocks");
  Pending<VMessInboundOptions>(*r, "inbound", "vmess");
  Pending<TrojanInboundOptions>(*r, "inbound", "trojan");
  Pending<NaiveInboundOptions>(*r, "inbound", "naive");
  Pending<ShadowTLSInboundOptions>(*r, "inbound", "shadowtls");
  Pending<VLESSInboundOptions>(*r, "inbound", "vless");
  Pending<AnyTLSInboundOptions>(*r, "inbound", "anytls");
  Pending<HysteriaInboundOptions>(*r, "inbound", "hysteria");
  Pending<TUICInboundOptions>(*r, "inbound", "tuic");
  Pending<Hysteria2InboundOptions>(*r, "inbound", "hysteria2");
  // Uses a fixed message instead of Pending, because the type is gone for good rather than not
  // built yet. It borrows the Shadowsocks record.
  r->RegisterStub<ShadowsocksInboundOptions>("shadowsocksr",
                                             "ShadowsocksR is deprecated and removed in quorlane 1.6.0");
  return r;
}

// Direct, block, selector, socks and http have factories here. The remaining names are entered
// with a message, so each still has its option record.
std::shared_ptr<adapter::OutboundRegistry> OutboundRegistry() {
  auto r = std::make_shared<adapter::OutboundRegistry>();
  using namespace option;
  r->Register<DirectOutboundOptions>("direct", direct::NewOutbound);
  r->Register<StubOptions>("block", block::New);
  r->Register<SelectorOutboundOptions>("selector", group::NewSelector);
  Pending<URLTestOutboundOptions>(*r, "outbound", "urltest");
  r->Register<SOCKSOutboundOptions>("socks", socks::NewOutbound);
  r->Register<HTTPOutboundOptions>("http", http::NewOutbound);
  Pending<ShadowsocksOutboundOptions>(*r, "outbound", "shadowsocks");
  Pending<VMessOutboundOptions>(*r, "outbound", "vmess");
  Pending<TrojanOutboundOptions>(*r, "outbound", "trojan");
  r->RegisterStub<NaiveOutboundOptions>(
      "naive", "naive outbound is not included in this build, rebuild with -tags with_naive_outbound");
  Pending<TorOutboundOptions>(*r, "outbound", "tor");
  Pending<SSHOutboundOptions>(*r, "outbound", "ssh");
  Pending<ShadowTLSOutboundOptions>(*r, "outbound", "shadowtls");
  Pending<VLESSOutboundOptions>(*r, "outbound", "vless");
  Pending<AnyTLSOutboundOptions>(*r, "outbound", "anytls");
  Pending<HysteriaOutboundOptions>(*r, "outbound", "hysteria");
  Pending<TUICOutboundOptions>(*r, "outbound", "tuic");
  Pending<Hysteria2OutboundOptions>(*r, "outbound", "hysteria2");
  r->RegisterStub<ShadowsocksROutboundOptions>("shadowsocksr",
                                               "ShadowsocksR is deprecated and removed in quorlane 1.6.0");
  r->RegisterStub<StubOptions>("wireguard",
                               "WireGuard outbound is deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, "
                               "use WireGuard endpoint instead");
  return r;
}

// Both endpoint names are stubs, so this registry holds no factory; each message names the build
// tag that the type needs.
std::shared_ptr<adapter::EndpointRegistry> EndpointRegistry() {
  auto r = std::make_shared<adapter::EndpointRegistry>();
  using namespace option;
  r->RegisterStub<WireGuardEndpointOptions>("wireguard",
                                            "WireGuard is not included in this build, rebuild with -tags with_wireguard");
  r->RegisterStub<TailscaleEndpointOptions>("tailscale",
                                            "Tailscale is not included in this build, rebuild with -tags with_tailscale");
  return r;
}

// Types that differ only in what carries the queries share a record: tcp with udp, tls with quic,
// https with h3. A field added to one of these records therefore reaches both names of the pair.
std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry() {
  auto r = std::make_shared<adapter::DNSTransportRegistry>();
  using namespace option;
  r->Register<RemoteDNSServerOptions>("tcp", dns::NewTCP);
  r->Register<RemoteDNSServerOptions>("udp", dns::NewUDP);
  Pending<RemoteTLSDNSServerOptions>(*r, "dns server", "tls");
  Pending<RemoteHTTPSDNSServerOptions>(*r, "dns server", "https");
  r->Register<HostsDNSServerOptions>("hosts", dns::hosts::NewTransport);
  r->Register<LocalDNSServerOptions>("local", dns::local::NewTransport);
  r->Register<FakeIPDNSServerOptions>("fakeip", dns::fakeip::NewTransport);
  r->RegisterStub<ResolvedDNSServerOptions>("resolved", "resolved DNS server is only supported on Linux");
  Pending<RemoteTLSDNSServerOptions>(*r, "dns server", "quic");
  Pending<RemoteHTTPSDNSServerOptions>(*r, "dns server", "h3");
  r->RegisterStub<DHCPDNSServerOptions>("dhcp", "DHCP is not included in this build, rebuild with -tags with_dhcp");
  r->RegisterStub<TailscaleDNSServerOptions>("tailscale",
                                             "Tailscale is not included in this build, rebuild with -tags with_tailscale");
  return r;
}

// No service has a factory here: every name is bound to a message, either directly or through
// Pending.
std::shared_ptr<adapter::ServiceRegistry> ServiceRegistry() {
  auto r = std::make_shared<adapter::ServiceRegistry>();
  using namespace option;
  r->RegisterStub<ResolvedServiceOptions>("resolved", "resolved service is only supported on Linux");
  Pending<SSMAPIServiceOptions>(*r, "service", "ssm-api");
  r->RegisterStub<DERPServiceOptions>("derp", "DERP is not included in this build, rebuild with -tags with_tailscale");
  r->RegisterStub<CCMServiceOptions>("ccm", "CCM is not included in this build, rebuild with -tags with_CCM");
  r->RegisterStub<OCMServiceOptions>("ocm", "OCM is not included in this build, rebuild with -tags with_ocm");
  Pending<OOMKillerServiceOptions>(*r, "service", "oom-killer");
  return r;
}

namespace {

// Adds one kind of registry to ctx under two interfaces. The object that build returns has to
// convert to both Creation and OptionsRole, since the same pointer is registered for each.
template <typename Creation, typename OptionsRole, typename Build>
Context WithKind(const Context& ctx, Build build) {
  // Only the creation role is looked up, and it stands for both. When it is present, build is not
  // called and the options role is left untouched.
  if (service::FromContext<Creation>(ctx)) return ctx;
  auto registry = build();
  service::Register<Creation>(ctx, registry);
  service::Register<OptionsRole>(ctx, registry);
  return ctx;
}

}  // namespace

// ContextWithRegistry comes first because the calls below store into the service registry that ctx
// carries. Their returned contexts are ignored, as the change is made through ctx itself. The
// builders are passed as functions, so a kind that is already present costs no construction. Each
// call touches only its own kind.
Context WithRegistries(const Context& parent) {
  Context ctx = service::ContextWithRegistry(parent);
  WithKind<adapter::InboundRegistry, option::InboundOptionsRegistry>(ctx, InboundRegistry);
  WithKind<adapter::OutboundRegistry, option::OutboundOptionsRegistry>(ctx, OutboundRegistry);
  WithKind<adapter::EndpointRegistry, option::EndpointOptionsRegistry>(ctx, EndpointRegistry);
  WithKind<adapter::DNSTransportRegistry, option::DNSTransportOptionsRegistry>(ctx, DNSTransportRegistry);
  WithKind<adapter::ServiceRegistry, option::ServiceOptionsRegistry>(ctx, ServiceRegistry);
  return ctx;
}

}  // namespace quorlane::include
