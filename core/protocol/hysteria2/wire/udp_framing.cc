/*
 * Supplies the shared QUIC flow code with the Hysteria2 header of each fragment: the size follows
 * from the length of the address text, and the fields come from the session and the fragment's
 * numbers. One stateless instance is shared by all callers.
 */
#include "core/protocol/hysteria2/wire/udp_framing.h"

#include "core/protocol/hysteria2/wire/codec.h"

namespace quorlane::hysteria2 {

namespace {

class Hy2Framing final : public quic::FlowFraming {
 public:
  size_t HeaderSize(const network::Socksaddr& address) const override {
    size_t n = address.String().size();
    // An address text longer than kMaxAddressLength yields size 0.
    return n > kMaxAddressLength ? 0 : UDPHeaderSize(address.String());
  }
  void PutHeader(std::span<std::byte> out, uint32_t session, const quic::Fragment& f,
                 const network::Socksaddr& address) const override {
    std::string text = address.String();
    UDPMessage m;
    m.session_id = session;
    m.packet_id = f.packet_id;
    m.fragment_id = f.fragment_id;
    m.fragment_count = f.fragment_count;
    m.address = text;
    PutUDPHeader(out, m);
  }
};

}  // namespace

const quic::FlowFraming& UDPFraming() {
  static const Hy2Framing framing;
  return framing;
}

}  // namespace quorlane::hysteria2
