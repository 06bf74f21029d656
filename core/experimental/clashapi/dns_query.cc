/*
 * Builds DNS queries in wire form and turns wire-form replies into JSON text. QueryType maps a
 * mnemonic to the number that BuildQuery puts into its question; BuildQuery writes the bytes by
 * hand, while ReplyJSON lets ldns parse the reply and walks its sections. The functions share no
 * state, and sending the query is left to the caller.
 */
#include "core/experimental/clashapi/dns_query.h"

#include <memory>
#include <nlohmann/json.hpp>

// After the C++ headers: ldns may define "bool" for compilers it does not
// recognise.
#include "core/dnsmsg/ldns.h"
#include <openssl/rand.h>

namespace quorlane::clashapi {

namespace {

using Json = nlohmann::ordered_json;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};

// ldns returns malloc'ed text that the caller must free; a null result becomes an empty string.
std::string Owned(char* text) {
  std::string out = text ? text : "";
  free(text);
  return out;
}

// The zone-file line without its owner, TTL, class and type fields.
std::string RecordData(const ldns_rr* rr) {
  std::string line = Owned(ldns_rr2str(rr));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  size_t at = 0;
  for (int field = 0; field < 4 && at != std::string::npos; ++field) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    at = line.find_first_of(" \t", at);
  }
  if (at == std::string::npos) return "";
  at = line.find_first_not_of(" \t", at);
  return at == std::string::npos ? "" : line.substr(at);
}

Json Records(const ldns_rr_list* list) {
  Json out = Json::array();
  // A null list gives an empty array.
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    out.push_back({{"TTL", ldns_rr_ttl(rr)},
                   {"data", RecordData(rr)},
                   {"name", Owned(ldns_rdf2str(ldns_rr_owner(rr)))},
                   {"type", static_cast<uint16_t>(ldns_rr_get_type(rr))}});
  }
  return out;
}

// The reply's OPT record, which the DNS library keeps apart from the
// additional records: class the payload size, TTL the extended code,
// version and flags, and its options in the generic form of RFC 3597 (OPT
// has no presentation form of its own).
Json OptRecord(const ldns_pkt* packet) {
  // Extended code 1, version 0 and flags 0x8000 give 0x01008000, shown as 16809984. The operands
  // are widened first, because an extended code of 128 or more shifted by 24 does not fit a signed
  // int.
  uint32_t ttl = uint32_t{ldns_pkt_edns_extended_rcode(packet)} << 24 | uint32_t{ldns_pkt_edns_version(packet)} << 16 |
                 ldns_pkt_edns_z(packet);
  const ldns_rdf* options = ldns_pkt_edns_data(packet);
  size_t size = options ? ldns_rdf_size(options) : 0;
  // The form is a marker, the byte count and the bytes in hex: options 00 0a 00 00 read "\# 4
  // 000a0000", and no options read "\# 0".
  std::string data = "\\# " + std::to_string(size);
  if (size > 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    data.push_back(' ');
    const uint8_t* bytes = ldns_rdf_data(options);
    for (size_t i = 0; i < size; ++i) {
      data.push_back(kHex[bytes[i] >> 4]);
      data.push_back(kHex[bytes[i] & 0x0f]);
    }
  }
  return {{"TTL", ttl}, {"data", data}, {"name", "."}, {"type", uint16_t{LDNS_RR_TYPE_OPT}}};
}

}  // namespace

std::optional<uint16_t> QueryType(std::string_view mnemonic) {
  if (mnemonic.empty()) return std::nullopt;
  std::string name(mnemonic);
  // ldns ignores case and also accepts the numeric form, so "a" and "TYPE1" both yield 1. The
  // comparison with the descriptor's own name, "A", is what rejects them.
  ldns_rr_type type = ldns_get_rr_type_by_name(name.c_str());
  if (type == 0) return std::nullopt;
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(type);
  if (!descriptor || !descriptor->_name || name != descriptor->_name) return std::nullopt;
  return static_cast<uint16_t>(type);
}

Result<std::vector<uint8_t>> BuildQuery(std::string name, uint16_t type) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  // The fixed 12-byte header; flags and counts not set below stay zero.
  std::vector<uint8_t> wire(12, 0);
  if (RAND_bytes(wire.data(), 2) != 1) return Error::New("dns: no random query ID");
  wire[2] = 0x01;  // recursion desired
  wire[5] = 1;     // one question
  // The root name has no labels, so it is just the closing zero byte.
  if (name != ".") {
    size_t start = 0;
    while (start < name.size()) {
      // The name ends in a dot by now, so find succeeds in every round. "example.com." becomes 7,
      // "example", 3, "com", and with the closing zero takes 13 bytes.
      size_t dot = name.find('.', start);
      size_t length = dot - start;
      // An empty label, as in "a..b", would write a zero length and end the name early. Above 63
      // the length would run into the two top bits, which mark compression pointers.
      if (length == 0 || length > 63) return Error::New("dns: bad domain name " + name);
      wire.push_back(static_cast<uint8_t>(length));
      wire.insert(wire.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
      start = dot + 1;
    }
  }
  wire.push_back(0);
  // The limit of 255 covers the length bytes and the closing zero, so only the header is
  // subtracted.
  if (wire.size() - 12 > 255) return Error::New("dns: domain name too long: " + name);
  // Type and class go high byte first: MX, type 15, gives 00 0f 00 01.
  wire.insert(wire.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return wire;
}

Result<std::string> ReplyJSON(std::span<const uint8_t> reply) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reply.data(), reply.size()) != LDNS_STATUS_OK) return Error::New("dns: bad reply");
  std::unique_ptr<ldns_pkt, PacketFree> packet(raw);
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output. Additional, Answer and Authority are left out when empty, while Question
  // is present even as an empty array.
  Json body;
  body["AD"] = static_cast<bool>(ldns_pkt_ad(raw));
  Json additional = Records(ldns_pkt_additional(raw));
  bool edns = ldns_pkt_edns(raw);
  if (edns) additional.push_back(OptRecord(raw));
  if (!additional.empty()) body["Additional"] = std::move(additional);
  if (ldns_rr_list_rr_count(ldns_pkt_answer(raw))) body["Answer"] = Records(ldns_pkt_answer(raw));
  if (ldns_rr_list_rr_count(ldns_pkt_authority(raw))) body["Authority"] = Records(ldns_pkt_authority(raw));
  body["CD"] = static_cast<bool>(ldns_pkt_cd(raw));
  Json questions = Json::array();
  const ldns_rr_list* question = ldns_pkt_question(raw);
  for (size_t i = 0; question && i < ldns_rr_list_rr_count(question); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(question, i);
    questions.push_back({{"Name", Owned(ldns_rdf2str(ldns_rr_owner(rr)))},
                         {"Qtype", static_cast<uint16_t>(ldns_rr_get_type(rr))},
                         {"Qclass", static_cast<uint16_t>(ldns_rr_get_class(rr))}});
  }
  body["Question"] = std::move(questions);
  body["RA"] = static_cast<bool>(ldns_pkt_ra(raw));
  body["RD"] = static_cast<bool>(ldns_pkt_rd(raw));
  body["Server"] = "internal";
  // The extended code's upper bits travel in the OPT record.
  int rcode = ldns_pkt_get_rcode(raw);
  // Header code 0 with extended code 1 gives 1 << 4 | 0, a status of 16.
  if (edns) rcode |= ldns_pkt_edns_extended_rcode(raw) << 4;
  body["Status"] = rcode;
  body["TC"] = static_cast<bool>(ldns_pkt_tc(raw));
  return body.dump();
}

}  // namespace quorlane::clashapi
