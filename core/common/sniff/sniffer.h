// Protocol sniffers: each looks at the first bytes of a stream or at one
// datagram and says whether it is its protocol. On success it writes the
// protocol name, and for some protocols the server name (domain) and the
// client software, into its Findings (findings.h), which the router copies
// into the flow's record; it never sees the destination. Failures are
// "need more data" (a valid beginning, read on), "invalid argument" (not
// this protocol) or a parser's own error.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/sniff/findings.h"
#include "core/common/sniff/stream_reader.h"

namespace quorlane::sniff {

// Gets a fresh reader over every byte seen so far, from the beginning.
using StreamSniffer = Error (*)(const Context&, Findings&, StreamReader);
using PacketSniffer = Error (*)(const Context&, Findings&, Bytes);

// Protocol names written to the found.
inline constexpr std::string_view kProtocolTLS = "tls";
inline constexpr std::string_view kProtocolHTTP = "http";
inline constexpr std::string_view kProtocolDNS = "dns";
inline constexpr std::string_view kProtocolBitTorrent = "bittorrent";
inline constexpr std::string_view kProtocolSSH = "ssh";
inline constexpr std::string_view kProtocolRDP = "rdp";
inline constexpr std::string_view kProtocolQUIC = "quic";
inline constexpr std::string_view kProtocolSTUN = "stun";
inline constexpr std::string_view kProtocolDTLS = "dtls";
inline constexpr std::string_view kProtocolNTP = "ntp";

// Stream sniffers.
Error TLSClientHello(const Context& ctx, Findings& found, StreamReader reader);
Error HTTPHost(const Context& ctx, Findings& found, StreamReader reader);
Error StreamDomainNameQuery(const Context& ctx, Findings& found, StreamReader reader);
Error BitTorrent(const Context& ctx, Findings& found, StreamReader reader);
Error SSH(const Context& ctx, Findings& found, StreamReader reader);
Error RDP(const Context& ctx, Findings& found, StreamReader reader);

// Packet sniffers.
Error DomainNameQuery(const Context& ctx, Findings& found, Bytes packet);
Error QUICClientHello(const Context& ctx, Findings& found, Bytes packet);
Error STUNMessage(const Context& ctx, Findings& found, Bytes packet);
Error UTP(const Context& ctx, Findings& found, Bytes packet);
Error UDPTracker(const Context& ctx, Findings& found, Bytes packet);
Error DTLSRecord(const Context& ctx, Findings& found, Bytes packet);
Error NTP(const Context& ctx, Findings& found, Bytes packet);

// Every sniffer in the order a sniff that names none tries them.
inline constexpr std::array<StreamSniffer, 6> kDefaultStreamSniffers = {TLSClientHello, HTTPHost, StreamDomainNameQuery,
                                                                        BitTorrent,     SSH,      RDP};
inline constexpr std::array<PacketSniffer, 7> kDefaultPacketSniffers = {
    DomainNameQuery, QUICClientHello, STUNMessage, UTP, UDPTracker, DTLSRecord, NTP};

// The client name the QUIC sniffer gives to clients built on a common
// open QUIC library.
inline constexpr std::string_view kQUICLibraryClient = "quic-library";

}  // namespace quorlane::sniff
