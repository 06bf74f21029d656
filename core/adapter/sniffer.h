// The sniffer table: the protocol sniffers that sniff actions select by
// name and that the router runs over the first bytes of a stream or over
// one datagram. The sniffer component fills the table once at start-up;
// a slot left empty is a sniffer this build does not have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/sniff/rereads.h"

namespace quorlane::adapter {

struct SniffResult;

// Recognises a protocol in `data` (every byte read so far, or one
// datagram) and fills the result's protocol, domain and client. Fails
// with ErrSniffNeedMoreData() when the message is incomplete.
using StreamSniffer = Error (*)(const Context& ctx, SniffResult& result, std::span<const std::byte> data);
using PacketSniffer = Error (*)(const Context& ctx, SniffResult& result, std::span<const std::byte> data);

struct SnifferTable {
  // Streams.
  StreamSniffer tls_client_hello = nullptr;
  StreamSniffer http_host = nullptr;
  StreamSniffer stream_domain_name_query = nullptr;
  StreamSniffer bittorrent = nullptr;
  StreamSniffer ssh = nullptr;
  StreamSniffer rdp = nullptr;
  // Datagrams.
  PacketSniffer domain_name_query = nullptr;
  PacketSniffer quic_client_hello = nullptr;
  PacketSniffer stun_message = nullptr;
  PacketSniffer utp = nullptr;
  PacketSniffer udp_tracker = nullptr;
  PacketSniffer dtls_record = nullptr;
  PacketSniffer ntp = nullptr;
};

// Set once, before any core is built.
void SetSnifferTable(const SnifferTable& table);
const SnifferTable& Sniffers();

// "need more data": a sniffer saw the start of a message it knows.
const Error& ErrSniffNeedMoreData();

// The count of a stream sniff's reads on, kept by the sniffers' package
// (rereads.h), which PeekStream adds to as the router's sniff does.
using sniff::CountStreamSniffReread;
using sniff::StreamSniffRereads;

}  // namespace quorlane::adapter
