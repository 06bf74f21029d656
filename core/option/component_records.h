// Records of component types whose keys are not read yet: they take no keys.
#pragma once

#include "core/option/any_options.h"

namespace quorlane::option {

// The bodies are empty, yet each struct is a type of its own. AnyOptions::As compares type ids, so
// a record made for one inbound is not mistaken for another's; aliases of StubOptions would lose
// that.
struct TunInboundOptions : StubOptions {};
struct RedirectInboundOptions : StubOptions {};
struct TProxyInboundOptions : StubOptions {};
struct DirectInboundOptions : StubOptions {};
struct SocksInboundOptions : StubOptions {};
// Without ListenOptions as a base, TypedOptions returns nullptr from ListenOptionsWrapper for
// these records.
struct HTTPMixedInboundOptions : StubOptions {};
struct ShadowsocksInboundOptions : StubOptions {};
struct VMessInboundOptions : StubOptions {};
struct TrojanInboundOptions : StubOptions {};
struct NaiveInboundOptions : StubOptions {};
struct ShadowTLSInboundOptions : StubOptions {};
struct VLESSInboundOptions : StubOptions {};
struct AnyTLSInboundOptions : StubOptions {};
struct HysteriaInboundOptions : StubOptions {};
struct TUICInboundOptions : StubOptions {};
struct Hysteria2InboundOptions : StubOptions {};
// Fields comes from StubOptions and visits nothing. A struct that gains keys needs a Fields of its
// own, which hides the inherited one.
struct DirectOutboundOptions : StubOptions {};
struct SelectorOutboundOptions : StubOptions {};
struct URLTestOutboundOptions : StubOptions {};
struct SOCKSOutboundOptions : StubOptions {};
struct HTTPOutboundOptions : StubOptions {};
struct ShadowsocksOutboundOptions : StubOptions {};
struct VMessOutboundOptions : StubOptions {};
struct TrojanOutboundOptions : StubOptions {};
struct NaiveOutboundOptions : StubOptions {};
struct TorOutboundOptions : StubOptions {};
struct SSHOutboundOptions : StubOptions {};
struct ShadowTLSOutboundOptions : StubOptions {};
struct VLESSOutboundOptions : StubOptions {};
struct AnyTLSOutboundOptions : StubOptions {};
struct HysteriaOutboundOptions : StubOptions {};
struct TUICOutboundOptions : StubOptions {};
struct Hysteria2OutboundOptions : StubOptions {};
struct ShadowsocksROutboundOptions : StubOptions {};
struct WireGuardEndpointOptions : StubOptions {};
struct TailscaleEndpointOptions : StubOptions {};
struct RemoteDNSServerOptions : StubOptions {};
// A sibling of RemoteDNSServerOptions, not derived from it. Deriving would not make
// As<RemoteDNSServerOptions>() match either, since it wants the exact type.
struct RemoteTLSDNSServerOptions : StubOptions {};
struct RemoteHTTPSDNSServerOptions : StubOptions {};
struct HostsDNSServerOptions : StubOptions {};
struct LocalDNSServerOptions : StubOptions {};
struct FakeIPDNSServerOptions : StubOptions {};
struct ResolvedDNSServerOptions : StubOptions {};
struct DHCPDNSServerOptions : StubOptions {};
struct TailscaleDNSServerOptions : StubOptions {};
// Even without keys, Clone yields a separate object that keeps the same RecordType.
struct ResolvedServiceOptions : StubOptions {};
struct SSMAPIServiceOptions : StubOptions {};
struct DERPServiceOptions : StubOptions {};
struct CCMServiceOptions : StubOptions {};
struct OCMServiceOptions : StubOptions {};
struct OOMKillerServiceOptions : StubOptions {};

}  // namespace quorlane::option
