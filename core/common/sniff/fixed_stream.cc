// Stream sniffers that decide on fixed bytes at the start of the stream.
#include <cstring>

#include "core/common/error.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {
namespace {

// Compares the next bytes with `expected`: invalid on the first byte that
// differs, need-more-data when the data ends before all of it was seen.
Error Expect(StreamReader& reader, std::string_view expected) {
  std::byte got[32];
  size_t n = reader.Read({got, std::min(expected.size(), sizeof got)});
  if (std::memcmp(got, expected.data(), n) != 0) return ErrInvalidData();
  if (n < expected.size()) return NeedMoreData(n == 0 ? ErrEOF() : ErrUnexpectedEOF());
  return {};
}

}  // namespace

Error BitTorrent(const Context&, Findings& found, StreamReader reader) {
  constexpr std::string_view kHandshake =
      "\x13"
      "BitTorrent protocol";
  if (Error err = Expect(reader, kHandshake)) return err;
  found.protocol = kProtocolBitTorrent;
  return {};
}

Error SSH(const Context&, Findings& found, StreamReader reader) {
  constexpr std::string_view kPrefix = "SSH-2.0-";
  constexpr size_t kLineLimit = 4096;
  StreamReader head = reader;
  if (Error err = Expect(head, kPrefix)) return err;
  std::string scratch;
  bool complete;
  std::string_view line = reader.ReadLine(kLineLimit, scratch, complete);
  if (complete && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  found.protocol = kProtocolSSH;
  found.client = line.substr(kPrefix.size());
  return {};
}

Error RDP(const Context&, Findings& found, StreamReader reader) {
  // A TPKT header of length 19, an X.224 connection request, and the
  // negotiation request that follows its five fixed fields.
  struct Field {
    size_t length;
    std::string_view value;  // empty: any value
  };
  constexpr Field kRequest[] = {
      {1, "\x03"}, {1, {"\x00", 1}}, {2, {"\x00\x13", 2}}, {1, "\x0e"}, {1, "\xe0"}, {5, {}},
      {1, "\x01"}, {1, {}},          {1, "\x08"},
  };
  for (const Field& field : kRequest) {
    if (field.value.empty()) {
      if (reader.Skip(field.length) < field.length) return NeedMoreData(ErrUnexpectedEOF());
      continue;
    }
    if (Error err = Expect(reader, field.value)) return err;
  }
  found.protocol = kProtocolRDP;
  return {};
}

}  // namespace quorlane::sniff
