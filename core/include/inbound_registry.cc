/*
 * Builds the table that ties each inbound type name to the option record it is configured with and
 * the function that constructs it. Every call returns a fresh registry, so a change made to one
 * does not reach another. A name bound with RegisterStub carries a message in place of a factory.
 */
#include "core/include/registry.h"

#include "core/include/pending.h"
#include "core/include/records.h"
#include "core/protocol/anytls/inbound.h"
#include "core/protocol/direct/inbound.h"
#include "core/protocol/hysteria/inbound.h"
#include "core/protocol/hysteria2/inbound.h"
#include "core/protocol/mixed/http_inbound.h"
#include "core/protocol/mixed/inbound.h"
#include "core/protocol/redirect/inbound.h"
#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowtls/inbound.h"
#include "core/protocol/mixed/socks_inbound.h"
#include "core/protocol/naive/inbound.h"
#include "core/protocol/tproxy/inbound.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/tuic/inbound.h"
#include "core/protocol/vless/inbound.h"
#include "core/protocol/tun/inbound.h"
#include "core/protocol/vmess/inbound.h"

namespace quorlane::include {

std::shared_ptr<adapter::InboundRegistry> InboundRegistry() {
  auto r = std::make_shared<adapter::InboundRegistry>();
  using namespace option;
  r->Register<TunInboundOptions>("tun", tun::NewInbound);
  r->Register<RedirectInboundOptions>("redirect", redirect::NewRedirect);
  r->Register<TProxyInboundOptions>("tproxy", tproxy::NewTProxy);
  r->Register<DirectInboundOptions>("direct", direct::NewInbound);
  r->Register<SocksInboundOptions>("socks", socks::NewInbound);
  // "http" and "mixed" use the same option record and differ only in their factory, so a change to
  // HTTPMixedInboundOptions reaches both types.
  r->Register<HTTPMixedInboundOptions>("http", http::NewInbound);
  r->Register<HTTPMixedInboundOptions>("mixed", mixed::NewInbound);
  r->Register<ShadowsocksInboundOptions>("shadowsocks", shadowsocks::NewInbound);
  r->Register<VMessInboundOptions>("vmess", vmess::NewInbound);
  r->Register<TrojanInboundOptions>("trojan", trojan::NewInbound);
  r->Register<VLESSInboundOptions>("vless", vless::NewInbound);
  r->Register<NaiveInboundOptions>("naive", naive::NewInbound);
  r->Register<ShadowTLSInboundOptions>("shadowtls", shadowtls::NewInbound);
  r->Register<AnyTLSInboundOptions>("anytls", anytls::NewInbound);
  r->Register<HysteriaInboundOptions>("hysteria", hysteria::NewInbound);
  r->Register<TUICInboundOptions>("tuic", tuic::NewInbound);
  r->Register<Hysteria2InboundOptions>("hysteria2", hysteria2::NewInbound);
  // The removed type stays known by name, with its own message instead of a factory. It has no
  // inbound record of its own here and borrows the Shadowsocks one.
  r->RegisterStub<ShadowsocksInboundOptions>("shadowsocksr",
                                             "ShadowsocksR is deprecated and removed in quorlane 1.6.0");
  return r;
}

}  // namespace quorlane::include
