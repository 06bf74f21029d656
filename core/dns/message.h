// DNS messages in wire form (RFC 1035, EDNS0 of RFC 6891, client subnet of
// RFC 7871, SVCB/HTTPS hints of RFC 9460). The hot path reads and patches
// the header, the question and record TTLs in place; presentation texts
// for logs come from the DNS message library (ldns).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dnsmsg/rcode.h"
#include "core/common/network/buffer.h"
#include "core/common/result.h"
#include "core/option/netip.h"

namespace quorlane::dns {

using Message = std::vector<uint8_t>;
using Bytes = std::span<const uint8_t>;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kClassIN = 1;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeRefused = 5;

inline constexpr size_t kHeaderSize = 12;
// The longest name in wire form.
inline constexpr size_t kMaxNameWire = 255;

// Flag bits of the header's second 16-bit word.
inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  int Rcode() const { return flags & 0xF; }
};

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// False for fewer than 12 bytes.
bool ReadHeader(Bytes msg, Header& out);
inline void SetID(std::span<uint8_t> msg, uint16_t id) { Put16(msg.data(), id); }
// The window of `buffer` as message bytes.
inline Bytes BufferBytes(const network::Buffer& buffer) {
  return Bytes(reinterpret_cast<const uint8_t*>(buffer.Data()), buffer.Len());
}
inline std::span<uint8_t> BufferSpan(network::Buffer& buffer) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.Data()), buffer.Len());
}

// The first question. `name` holds the name in uncompressed wire form
// (labels, final zero byte), exactly as written (case kept).
struct Question {
  uint8_t name[kMaxNameWire];
  uint8_t name_len = 0;
  uint16_t type = 0;
  uint16_t qclass = 0;
  std::string_view Wire() const { return {reinterpret_cast<const char*>(name), name_len}; }
  // Presentation form with the final dot ("example.com.", "." for the root).
  std::string Text() const;
  // FqdnToDomain(Text()) written into `out`, reusing its capacity.
  void DomainInto(std::string& out) const;
  bool SameAs(const Question& other) const;  // name case-insensitive
};
// Reads the first question; false when the message has none or it is
// malformed.
bool ReadQuestion(Bytes msg, Question& out);

// One resource record as found by the walker; offsets into the message.
struct RecordRef {
  int section = 0;   // 1 answer, 2 authority, 3 additional
  size_t start = 0;  // owner name
  size_t ttl_at = 0;
  size_t rdata_at = 0;
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  uint16_t rdlength = 0;
  size_t End() const { return rdata_at + rdlength; }
};

// Walks every record of the answer, authority and additional sections.
// `fn(const RecordRef&)` returns false to stop. The result is false when
// the message is malformed (names, counts or lengths out of bounds).
template <typename F>
bool WalkRecords(Bytes msg, F&& fn);

// Checks that the whole message is well formed (every name, record and
// count inside its bounds) and that it has at least a header.
bool Validate(Bytes msg);

// Sets every TTL except those of OPT records.
void SetAllTTLs(std::span<uint8_t> msg, uint32_t ttl);
// The OPT record of the additional section, if any.
std::optional<RecordRef> FindOPT(Bytes msg);
// The EDNS0 UDP payload size of a message's OPT record (its class), 0 when none.
uint16_t EDNSSize(Bytes msg);

using dnsmsg::AsRcode;
using dnsmsg::RcodeError;
using dnsmsg::RcodeText;

// A fixed answer to `question`: ID, QR, AA, RD, RA, NOERROR; an A record per
// IPv4 address for an A question, an AAAA record per IPv6 address for AAAA.
Message FixedResponse(uint16_t id, const Question& question, std::span<const boost::asio::ip::address> addresses,
                      uint32_t ttl);
// The query's ID and question list with QR, AA, RD, RA and `rcode`, no records.
Message FixedResponseStatus(Bytes query, int rcode);

// A and AAAA answers and HTTPS ipv4hint/ipv6hint addresses; none unless NOERROR.
std::vector<boost::asio::ip::address> MessageToAddresses(Bytes msg);

// "example.com." -> "example.com"; an escaped final dot stays.
std::string FqdnToDomain(std::string_view name);
// One-line form of a question or record presentation text.
std::string FormatQuestion(std::string_view text);

// A copy of `msg` with the EDNS0 client-subnet option set to `prefix`.
Message SetClientSubnet(Bytes msg, const option::Prefix& prefix);

// Removes every OPT record; with `append`, appends one OPT record (owner
// ".", the given UDP size and DO flag, version 0, no options).
void ReplaceOPT(Message& msg, bool append, uint16_t udp_size, bool do_flag);
// Drops "ipv6hint" (drop_v6) or "ipv4hint" parameters of HTTPS answers.
void FilterHTTPSHints(Message& msg, bool drop_v6);

// The longest UDP answer to `query`: 512 bytes or its larger EDNS0 size.
size_t UDPAnswerLimit(Bytes query);
// Packs `response` for a UDP reply to `query`: truncated (TC set) when
// longer than 512 bytes or the query's larger EDNS0 size, with `headroom`
// free bytes in front.
Result<network::Buffer> TruncateDNSMessage(Bytes query, Bytes response, size_t headroom);
// The same for an asker that takes `limit` bytes.
Result<network::Buffer> TruncateDNSMessageTo(size_t limit, Bytes response, size_t headroom);

// The record lines of every section, as "TYPE text" pairs, for logs.
std::vector<std::pair<std::string, std::string>> RecordTexts(Bytes msg);
// The question's presentation text, for logs.
std::string QuestionText(const Question& question);

// A query with one question (ID 0, RD set).
Message NewQuery(std::string_view fqdn, uint16_t type, uint16_t qclass = kClassIN);

// Reads a name at `pos`, following compression pointers; appends its
// uncompressed wire form to `out` (when given) and returns the position
// after the name in the record, or 0 when malformed.
size_t ReadName(Bytes msg, size_t pos, uint8_t* out = nullptr, size_t* out_len = nullptr);

// --- inline walker ---

template <typename F>
bool WalkRecords(Bytes msg, F&& fn) {
  Header h;
  if (!ReadHeader(msg, h)) return false;
  size_t pos = kHeaderSize;
  for (int i = 0; i < h.qdcount; ++i) {
    pos = ReadName(msg, pos);
    if (pos == 0 || pos + 4 > msg.size()) return false;
    pos += 4;
  }
  const uint16_t counts[3] = {h.ancount, h.nscount, h.arcount};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      RecordRef r;
      r.section = s + 1;
      r.start = pos;
      pos = ReadName(msg, pos);
      if (pos == 0 || pos + 10 > msg.size()) return false;
      r.type = Get16(&msg[pos]);
      r.rclass = Get16(&msg[pos + 2]);
      r.ttl_at = pos + 4;
      r.ttl = Get32(&msg[pos + 4]);
      r.rdlength = Get16(&msg[pos + 8]);
      r.rdata_at = pos + 10;
      pos = r.End();
      if (pos > msg.size()) return false;
      if (!fn(static_cast<const RecordRef&>(r))) return true;
    }
  }
  return true;
}

}  // namespace quorlane::dns
