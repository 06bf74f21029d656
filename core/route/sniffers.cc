#include "core/route/sniffers.h"

#include <utility>

#include "core/adapter/inbound_context.h"
#include "core/adapter/sniffer.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/findings.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::route {
namespace {

// The router reads on while a sniffer answers its own "need more data"
// sentinel; the sniffers' form of it (with or without a cause) becomes that.
Error ToRouter(Error err) {
  if (err && sniff::IsNeedMoreData(err)) return adapter::ErrSniffNeedMoreData();
  return err;
}

// Runs `run` on the record's findings, moved out and back so that no text
// is copied.
template <class Run>
Error OnRecord(adapter::SniffResult& metadata, Run&& run) {
  sniff::Findings found{std::move(metadata.protocol), std::move(metadata.domain), std::move(metadata.client),
                        std::move(metadata.sniff_context)};
  Error err = run(found);
  metadata.protocol = std::move(found.protocol);
  metadata.domain = std::move(found.domain);
  metadata.client = std::move(found.client);
  metadata.sniff_context = std::move(found.state);
  return ToRouter(std::move(err));
}

template <sniff::StreamSniffer S>
Error Stream(const Context& ctx, adapter::SniffResult& metadata, std::span<const std::byte> data) {
  return OnRecord(metadata, [&](sniff::Findings& found) { return S(ctx, found, sniff::StreamReader(data)); });
}

template <sniff::PacketSniffer S>
Error Packet(const Context& ctx, adapter::SniffResult& metadata, std::span<const std::byte> data) {
  return OnRecord(metadata, [&](sniff::Findings& found) { return S(ctx, found, data); });
}

}  // namespace

void RegisterSniffers() {
  using namespace sniff;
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

}  // namespace quorlane::route
