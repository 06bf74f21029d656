/*
 * Builds the table that ties each outbound type name to its option record and its factory, the
 * groups "selector" and "urltest" included. Every call returns a fresh registry. Names that cannot
 * be constructed are still entered, through RegisterStub, each with a message that gives the
 * reason.
 */
#include "core/include/registry.h"

#include "core/include/pending.h"
#include "core/include/records.h"
#include "core/protocol/anytls/outbound.h"
#include "core/protocol/block/outbound.h"
#include "core/protocol/direct/outbound.h"
#include "core/protocol/group/selector.h"
#include "core/protocol/group/urltest.h"
#include "core/protocol/http/outbound.h"
#include "core/protocol/hysteria/outbound.h"
#include "core/protocol/hysteria2/outbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "core/protocol/shadowtls/outbound.h"
#include "core/protocol/socks/outbound.h"
#include "core/protocol/ssh/outbound.h"
#include "core/protocol/tor/outbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/protocol/tuic/outbound.h"
#include "core/protocol/vless/outbound.h"
#include "core/protocol/vmess/outbound.h"

namespace quorlane::include {

std::shared_ptr<adapter::OutboundRegistry> OutboundRegistry() {
  auto r = std::make_shared<adapter::OutboundRegistry>();
  using namespace option;
  r->Register<DirectOutboundOptions>("direct", direct::NewOutbound);
  // StubOptions takes the place of a dedicated record; the "wireguard" stub below is bound with
  // the same one.
  r->Register<StubOptions>("block", block::New);
  r->Register<SelectorOutboundOptions>("selector", group::NewSelector);
  r->Register<URLTestOutboundOptions>("urltest", group::NewURLTest);
  r->Register<SOCKSOutboundOptions>("socks", socks::NewOutbound);
  r->Register<HTTPOutboundOptions>("http", http::NewOutbound);
  r->Register<ShadowsocksOutboundOptions>("shadowsocks", shadowsocks::NewOutbound);
  r->Register<VMessOutboundOptions>("vmess", vmess::NewOutbound);
  r->Register<TrojanOutboundOptions>("trojan", trojan::NewOutbound);
  r->Register<VLESSOutboundOptions>("vless", vless::NewOutbound);
  r->Register<SSHOutboundOptions>("ssh", ssh::NewOutbound);
  r->Register<TorOutboundOptions>("tor", tor::NewOutbound);
  // Bound without a factory, yet with the full naive record as its type argument, just as a
  // constructible type would be. The message names the build tag that is needed.
  r->RegisterStub<NaiveOutboundOptions>(
      "naive", "naive outbound is not included in this build, rebuild with -tags with_naive_outbound");
  r->Register<ShadowTLSOutboundOptions>("shadowtls", shadowtls::NewOutbound);
  r->Register<AnyTLSOutboundOptions>("anytls", anytls::NewOutbound);
  r->Register<HysteriaOutboundOptions>("hysteria", hysteria::NewOutbound);
  r->Register<TUICOutboundOptions>("tuic", tuic::NewOutbound);
  r->Register<Hysteria2OutboundOptions>("hysteria2", hysteria2::NewOutbound);
  r->RegisterStub<ShadowsocksROutboundOptions>("shadowsocksr",
                                               "ShadowsocksR is deprecated and removed in quorlane 1.6.0");
  // "wireguard" is kept as an outbound name so that its message can point to the endpoint that
  // replaces it; without this entry the name would be unknown here and the hint lost.
  r->RegisterStub<StubOptions>("wireguard",
                               "WireGuard outbound is deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, "
                               "use WireGuard endpoint instead");
  return r;
}

}  // namespace quorlane::include
