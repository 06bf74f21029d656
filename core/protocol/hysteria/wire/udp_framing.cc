/*
 * Adapts the UDPMessage header codec to the quic::FlowFraming interface: one call sizes the header
 * for an address, the other writes it for a fragment. The single shared instance holds no state.
 */
#include "core/protocol/hysteria/wire/udp_framing.h"

#include "core/protocol/hysteria/wire/codec.h"

namespace quorlane::hysteria {

namespace {

class HyFraming final : public quic::FlowFraming {
 public:
  size_t HeaderSize(const network::Socksaddr& address) const override {
    // A host longer than kMaxHostLength yields 0 instead of a header size.
    size_t host = address.AddrString().size();
    return host > kMaxHostLength ? 0 : UDPHeaderSize(address.AddrString());
  }
  void PutHeader(std::span<std::byte> out, uint32_t session, const quic::Fragment& f,
                 const network::Socksaddr& address) const override {
    std::string host = address.AddrString();
    UDPMessage m;
    m.session_id = session;
    m.host = host;
    m.port = address.Port();
    m.packet_id = f.packet_id;
    m.fragment_id = f.fragment_id;
    m.fragment_count = f.fragment_count;
    m.payload = f.payload;
    PutUDPHeader(out, m);
  }
};

}  // namespace

const quic::FlowFraming& UDPFraming() {
  static const HyFraming framing;
  return framing;
}

}  // namespace quorlane::hysteria
