#include "core/common/sniff/register.h"

#include "core/adapter/sniffer.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {
namespace {

// The router reads on while a sniffer answers its own "need more data"
// sentinel; the sniffers' form of it (with or without a cause) becomes that.
Error ToRouter(Error err) {
  if (err && IsNeedMoreData(err)) return adapter::ErrSniffNeedMoreData();
  return err;
}

template <StreamSniffer S>
Error Stream(const Context& ctx, adapter::SniffResult& metadata, std::span<const std::byte> data) {
  return ToRouter(S(ctx, metadata, StreamReader(data)));
}

template <PacketSniffer S>
Error Packet(const Context& ctx, adapter::SniffResult& metadata, std::span<const std::byte> data) {
  return ToRouter(S(ctx, metadata, data));
}

}  // namespace

void RegisterSniffers() {
  adapter::SnifferTable table;
  table.tls_client_hello = Stream<TLSClientHello>;
  table.http_host = Stream<HTTPHost>;
  table.stream_domain_name_query = Stream<StreamDomainNameQuery>;
  table.bittorrent = Stream<BitTorrent>;
  table.ssh = Stream<SSH>;
  table.rdp = Stream<RDP>;
  table.domain_name_query = Packet<DomainNameQuery>;
  table.quic_client_hello = Packet<QUICClientHello>;
  table.stun_message = Packet<STUNMessage>;
  table.utp = Packet<UTP>;
  table.udp_tracker = Packet<UDPTracker>;
  table.dtls_record = Packet<DTLSRecord>;
  table.ntp = Packet<NTP>;
  adapter::SetSnifferTable(table);
}

}  // namespace quorlane::sniff
