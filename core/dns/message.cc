/*
 * Reads, checks, builds and edits DNS messages in wire form. ReadHeader, ReadName and WalkRecords
 * find the way through a message, and much of the rest works on the offsets they yield. Names may
 * be compressed as pointers to earlier offsets, so edits that could move records others point to
 * first write the message out flat with Decompress and then find their records again. Numbers are
 * big-endian, and the section counts in the header are patched to match the records written.
 * RecordTexts and QuestionText turn the result into single-line text through ldns.
 */
#include "core/dns/message.h"

#include "core/dnsmsg/ldns.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace quorlane::dns {
namespace {

void Append16(Message& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void Append32(Message& out, uint32_t v) {
  Append16(out, uint16_t(v >> 16));
  Append16(out, uint16_t(v));
}

// Record types whose data holds names that may be compressed, with the
// offset of the first name and how many names follow.
struct NameLayout {
  size_t first = 0;
  int names = 0;
  size_t tail = 0;  // fixed bytes after the names
};
std::optional<NameLayout> CompressedNames(uint16_t type) {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
    case 39:
      return NameLayout{0, 1, 0};
    case 6:
      return NameLayout{0, 2, 20};
    case 14:
    case 17:
      return NameLayout{0, 2, 0};
    case 15:
    case 18:
    case 21:
      return NameLayout{2, 1, 0};
    case 33:
      return NameLayout{6, 1, 0};
    default:
      // Data of other types is copied byte for byte by Decompress and not searched for names by
      // Validate.
      return std::nullopt;
  }
}

// A failed ReadName leaves len at 0, so nothing is appended and no error is reported; the position
// has to be known good beforehand.
void AppendName(Message& out, Bytes msg, size_t pos) {
  uint8_t name[kMaxNameWire];
  size_t len = 0;
  ReadName(msg, pos, name, &len);
  out.insert(out.end(), name, name + len);
}

// The message with every name written out in full, so records can be
// removed or resized without breaking compression pointers. Nothing when
// the message is malformed or would grow past 65535 bytes.
std::optional<Message> Decompress(Bytes msg) {
  Header h;
  if (!ReadHeader(msg, h)) return std::nullopt;
  Message out(msg.begin(), msg.begin() + kHeaderSize);
  size_t pos = kHeaderSize;
  for (int i = 0; i < h.qdcount; ++i) {
    size_t next = ReadName(msg, pos);
    if (next == 0 || next + 4 > msg.size()) return std::nullopt;
    AppendName(out, msg, pos);
    out.insert(out.end(), msg.begin() + next, msg.begin() + next + 4);
    pos = next + 4;
  }
  bool ok = WalkRecords(msg, [&](const RecordRef& r) {
    AppendName(out, msg, r.start);
    // Type, class and TTL, the 8 bytes that end behind the TTL. The data length is left out
    // because expanding names can change it.
    out.insert(out.end(), msg.begin() + r.ttl_at - 4, msg.begin() + r.ttl_at + 4);
    auto layout = CompressedNames(r.type);
    if (!layout) {
      Append16(out, r.rdlength);
      out.insert(out.end(), msg.begin() + r.rdata_at, msg.begin() + r.End());
      return true;
    }
    // Example of type 15: 2 fixed bytes and a 2-byte pointer make a length of 4; if the pointer
    // stands for mail.example.com, 18 bytes in full, the new length is 20. The minimum guards data
    // shorter than the fixed part.
    Message rdata(msg.begin() + r.rdata_at, msg.begin() + r.rdata_at + std::min<size_t>(layout->first, r.rdlength));
    size_t p = r.rdata_at + layout->first;
    for (int n = 0; n < layout->names && p < r.End(); ++n) {
      size_t next = ReadName(msg, p);
      if (next == 0 || next > r.End()) return false;
      AppendName(rdata, msg, p);
      p = next;
    }
    rdata.insert(rdata.end(), msg.begin() + std::min(p, r.End()), msg.begin() + r.End());
    if (rdata.size() > 0xFFFF) return false;
    Append16(out, uint16_t(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
    return true;
  });
  if (!ok || out.size() > 0xFFFF) return std::nullopt;
  return out;
}

// Replaces the data of record `r` by `rdata`; `msg` must hold no pointer
// into bytes after the record.
void ReplaceRdata(Message& msg, const RecordRef& r, const Message& rdata) {
  // The length field sits in the two bytes before the data. Offsets of later records shift by the
  // size difference, so any RecordRef behind r is stale afterwards, and so is r.End().
  Put16(&msg[r.rdata_at - 2], uint16_t(rdata.size()));
  msg.erase(msg.begin() + r.rdata_at, msg.begin() + r.End());
  msg.insert(msg.begin() + r.rdata_at, rdata.begin(), rdata.end());
}

// Where the last record (or the question section) ends; bytes after it
// are not part of the message.
size_t MessageEnd(Bytes msg) {
  Header h;
  // A header or question that cannot be read gives the full size, so resizing to the result then
  // cuts nothing.
  if (!ReadHeader(msg, h)) return msg.size();
  size_t end = kHeaderSize;
  for (int i = 0; i < h.qdcount; ++i) {
    size_t next = ReadName(msg, end);
    if (next == 0 || next + 4 > msg.size()) return msg.size();
    end = next + 4;
  }
  WalkRecords(msg, [&](const RecordRef& r) {
    end = r.End();
    return true;
  });
  return end;
}

// Answers more broadly than its name: it reports any record ending after from and looks for no
// actual pointer. Records before that place need no check, because pointers lead only backwards.
bool HasPointerAfter(Bytes msg, size_t from) {
  bool found = false;
  WalkRecords(msg, [&](const RecordRef& r) {
    if (r.End() <= from) return true;
    found = true;  // a record after the change might point into it; be safe
    return false;
  });
  return found;
}

// Appends the presentation name of a wire name, without the "." of the
// root.
void AppendNameText(const uint8_t* name, size_t len, std::string& out) {
  // A label holding the bytes a.b comes out as a\.b, and a byte of 7 as \007, forms that NameWire
  // turns back into the same bytes. The root name yields nothing.
  size_t pos = 0;
  while (pos < len && name[pos] != 0) {
    uint8_t n = name[pos++];
    for (uint8_t i = 0; i < n && pos < len; ++i, ++pos) {
      uint8_t c = name[pos];
      if (c == '.' || c == '\\' || c == '(' || c == ')' || c == ';' || c == ' ' || c == '"' || c == '@' || c == '$') {
        out += '\\';
        out += char(c);
      } else if (c < 0x21 || c > 0x7E) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03u", c);
        out += buf;
      } else {
        out += char(c);
      }
    }
    out += '.';
  }
}

// Presentation name of a wire name.
std::string NameText(const uint8_t* name, size_t len) {
  std::string out;
  AppendNameText(name, len, out);
  return out.empty() ? "." : out;
}

// Wire form of a presentation name (with or without the final dot);
// escapes \X and \DDD are honoured. Nothing for an invalid name.
std::optional<Message> NameWire(std::string_view text) {
  Message out;
  if (text == "." || text.empty()) {
    out.push_back(0);
    return out;
  }
  std::string label;
  auto flush = [&]() -> bool {
    // Refuses empty labels, as in a..b or a leading dot, and labels beyond 63 bytes, the largest
    // length whose top two bits are clear.
    if (label.empty() || label.size() > 63) return false;
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      // Three digits give one byte: \046 puts a dot inside the label instead of ending it. The
      // jump by 3 stops on the last digit and the loop steps past it.
      if (i + 3 < text.size() + 0 && std::isdigit(uint8_t(text[i + 1])) && std::isdigit(uint8_t(text[i + 2])) &&
          std::isdigit(uint8_t(text[i + 3]))) {
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return std::nullopt;
        label += char(v);
        i += 3;
      } else {
        label += text[++i];
      }
    } else if (c == '.') {
      if (!flush()) return std::nullopt;
    } else {
      label += c;
    }
  }
  if (!label.empty() && !flush()) return std::nullopt;
  out.push_back(0);
  if (out.size() > kMaxNameWire) return std::nullopt;
  return out;
}

}  // namespace

bool ReadHeader(Bytes msg, Header& out) {
  if (msg.size() < kHeaderSize) return false;
  const uint8_t* p = msg.data();
  out.id = Get16(p);
  out.flags = Get16(p + 2);
  out.qdcount = Get16(p + 4);
  out.ancount = Get16(p + 6);
  out.nscount = Get16(p + 8);
  out.arcount = Get16(p + 10);
  return true;
}

// Follows one name and returns the position behind it in the record, or 0 if it is malformed,
// which no real name end can be. Example: www at 40 and then the pointer C0 0C at 44 set end to
// 46, go on at 12 with limit 44, and return 46 whatever the length of the part at 12. out needs
// room for kMaxNameWire bytes, and out_len is set only on success.
size_t ReadName(Bytes msg, size_t pos, uint8_t* out, size_t* out_len) {
  size_t end = 0;  // position after the name in the record
  size_t written = 0;
  size_t limit = msg.size();  // a name reached through a pointer ends before it
  int jumps = 0;
  while (true) {
    if (pos >= limit) return 0;
    uint8_t n = msg[pos];
    if ((n & 0xC0) == 0xC0) {
      if (pos + 1 >= limit) return 0;
      size_t target = size_t(n & 0x3F) << 8 | msg[pos + 1];
      if (end == 0) end = pos + 2;
      // Only backwards, never into the header, and a bounded number of hops.
      if (++jumps > 64 || target >= pos || target < kHeaderSize) return 0;
      // Each jump lowers the limit to the pointer's own position, so the labels reached can never
      // run into that pointer again and no loop is possible.
      limit = pos;
      pos = target;
      continue;
    }
    if (n & 0xC0) return 0;  // reserved label kinds
    // Checked before the copy, because it also bounds the writes to out.
    if (written + 1 + n > kMaxNameWire) return 0;
    if (pos + 1 + n > limit) return 0;
    if (out) std::memcpy(out + written, &msg[pos], 1 + n);
    written += 1 + n;
    pos += 1 + n;
    if (n == 0) break;
  }
  if (out_len) *out_len = written;
  return end ? end : pos;
}

std::string Question::Text() const { return NameText(name, name_len); }

void Question::DomainInto(std::string& out) const {
  out.clear();
  AppendNameText(name, name_len, out);
  // Every label ends with a dot of its own; a dot inside a label is escaped.
  if (!out.empty()) out.pop_back();
}

bool Question::SameAs(const Question& other) const {
  if (type != other.type || qclass != other.qclass || name_len != other.name_len) return false;
  for (size_t i = 0; i < name_len; ++i) {
    uint8_t a = name[i], b = other.name[i];
    // Length bytes pass through unchanged: they are at most 63 and A is 65.
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

// Reads only the first question. On failure out may already hold a partly written name, so it must
// not be used.
bool ReadQuestion(Bytes msg, Question& out) {
  Header h;
  if (!ReadHeader(msg, h) || h.qdcount == 0) return false;
  size_t len = 0;
  size_t pos = ReadName(msg, kHeaderSize, out.name, &len);
  if (pos == 0 || pos + 4 > msg.size()) return false;
  out.name_len = uint8_t(len);
  out.type = Get16(&msg[pos]);
  out.qclass = Get16(&msg[pos + 2]);
  return true;
}

bool Validate(Bytes msg) {
  Header h;
  if (!ReadHeader(msg, h)) return false;
  bool ok = true;
  bool walked = WalkRecords(msg, [&](const RecordRef& r) {
    // Data no longer than the fixed part holds no name to check. Otherwise each name must end
    // within its own record, even though its pointers may lead outside it.
    if (auto layout = CompressedNames(r.type); layout && r.rdlength > layout->first) {
      size_t p = r.rdata_at + layout->first;
      for (int n = 0; n < layout->names; ++n) {
        p = ReadName(msg, p);
        if (p == 0 || p > r.End()) {
          ok = false;
          return false;
        }
      }
    }
    return true;
  });
  return walked && ok;
}

void SetAllTTLs(std::span<uint8_t> msg, uint32_t ttl) {
  WalkRecords(msg, [&](const RecordRef& r) {
    // OPT uses this field for the extended response code and flags, which an overwrite would
    // destroy.
    if (r.type != kTypeOPT) Put32(&msg[r.ttl_at], ttl);
    return true;
  });
}

std::optional<RecordRef> FindOPT(Bytes msg) {
  std::optional<RecordRef> found;
  WalkRecords(msg, [&](const RecordRef& r) {
    if (r.section == 3 && r.type == kTypeOPT) {
      found = r;
      return false;
    }
    return true;
  });
  return found;
}

uint16_t EDNSSize(Bytes msg) {
  auto opt = FindOPT(msg);
  // OPT carries the sender's UDP payload size in its class field; 0 also stands for a missing
  // record.
  return opt ? opt->rclass : 0;
}

Message FixedResponse(uint16_t id, const Question& question, std::span<const boost::asio::ip::address> addresses,
                      uint32_t ttl) {
  Message out;
  // 28 bytes is one AAAA record: 2 for the name pointer, 2 type, 2 class, 4 TTL, 2 length and 16
  // address.
  out.reserve(kHeaderSize + question.name_len + 4 + addresses.size() * 28);
  Append16(out, id);
  Append16(out, kFlagQR | kFlagAA | kFlagRD | kFlagRA);
  Append16(out, 1);
  Append16(out, 0);
  Append32(out, 0);
  out.insert(out.end(), question.name, question.name + question.name_len);
  Append16(out, question.type);
  Append16(out, question.qclass);
  uint16_t count = 0;
  for (const auto& addr : addresses) {
    const bool v4 = question.type == kTypeA && addr.is_v4();
    const bool v6 = question.type == kTypeAAAA && addr.is_v6();
    if (!v4 && !v6) continue;
    Append16(out, 0xC00C);  // the question's name
    Append16(out, question.type);
    Append16(out, kClassIN);
    Append32(out, ttl);
    if (v4) {
      auto bytes = addr.to_v4().to_bytes();
      Append16(out, 4);
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      auto bytes = addr.to_v6().to_bytes();
      Append16(out, 16);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    ++count;
  }
  Put16(&out[6], count);
  return out;
}

Message FixedResponseStatus(Bytes query, int rcode) {
  Header h;
  Message out;
  // A query too short for a header is answered with ID 0 and no question.
  if (!ReadHeader(query, h)) h = Header{};
  Append16(out, h.id);
  Append16(out, uint16_t(kFlagQR | kFlagAA | kFlagRD | kFlagRA | (rcode & 0xF)));
  Append16(out, 0);
  Append16(out, 0);
  Append32(out, 0);
  size_t pos = kHeaderSize;
  uint16_t copied = 0;
  for (int i = 0; i < h.qdcount; ++i) {
    size_t next = ReadName(query, pos);
    if (next == 0 || next + 4 > query.size()) break;
    AppendName(out, query, pos);
    out.insert(out.end(), query.begin() + next, query.begin() + next + 4);
    pos = next + 4;
    ++copied;
  }
  Put16(&out[4], copied);
  return out;
}

std::vector<boost::asio::ip::address> MessageToAddresses(Bytes msg) {
  std::vector<boost::asio::ip::address> out;
  Header h;
  if (!ReadHeader(msg, h) || h.Rcode() != kRcodeSuccess) return out;
  WalkRecords(msg, [&](const RecordRef& r) {
    // Answers come first, so the walk can end at the first record of another section.
    if (r.section != 1) return false;
    const uint8_t* d = &msg[r.rdata_at];
    if (r.type == kTypeA && r.rdlength == 4) {
      out.emplace_back(boost::asio::ip::address_v4(Get32(d)));
    } else if (r.type == kTypeAAAA && r.rdlength == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), d, 16);
      out.emplace_back(boost::asio::ip::address_v6(b));
    } else if (r.type == kTypeHTTPS && r.rdlength > 2) {
      // Steps over the 2-byte priority and the target name. Key and length pairs follow, and the
      // values of keys 4 and 6 are packed addresses: 8 bytes under key 4 give two IPv4 addresses,
      // and a remainder too short for an address is ignored.
      size_t p = ReadName(msg, r.rdata_at + 2);
      if (p == 0 || p > r.End()) return true;
      while (p + 4 <= r.End()) {
        uint16_t key = Get16(&msg[p]), len = Get16(&msg[p + 2]);
        p += 4;
        if (p + len > r.End()) break;
        if (key == 4)
          for (size_t i = 0; i + 4 <= len; i += 4) out.emplace_back(boost::asio::ip::address_v4(Get32(&msg[p + i])));
        if (key == 6)
          for (size_t i = 0; i + 16 <= len; i += 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &msg[p + i], 16);
            out.emplace_back(boost::asio::ip::address_v6(b));
          }
        p += len;
      }
    }
    return true;
  });
  return out;
}

std::string FqdnToDomain(std::string_view name) {
  if (name.empty() || name.back() != '.') return std::string(name);
  size_t slashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  // An odd run of backslashes escapes the final dot, which then belongs to the label: a\. stays as
  // it is, while a\\. loses its dot.
  if (slashes % 2 == 1) return std::string(name);
  return std::string(name.substr(0, name.size() - 1));
}

std::string FormatQuestion(std::string_view text) {
  size_t start = text.find_first_not_of(';');
  std::string s(start == std::string_view::npos ? std::string_view() : text.substr(start));
  std::replace(s.begin(), s.end(), '\t', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  // The search resumes behind the inserted text, so one pass may leave pairs: four spaces become
  // two, and the loop below needs another pass to reach one.
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  };
  replace_all(";; ", " ");
  replace_all("; ", " ");
  while (s.find("  ") != std::string::npos) replace_all("  ", " ");
  size_t b = s.find_first_not_of(" \t\r\n\v\f"), e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Message SetClientSubnet(Bytes in, const option::Prefix& prefix) {
  Message msg(in.begin(), in.end());
  // The first OPT record carrying a client subnet, else the first OPT record.
  std::optional<RecordRef> opt, with_subnet;
  WalkRecords(msg, [&](const RecordRef& r) {
    if (r.section != 3 || r.type != kTypeOPT) return true;
    if (!opt) opt = r;
    for (size_t p = r.rdata_at; p + 4 <= r.End(); p += 4 + Get16(&msg[p + 2]))
      if (Get16(&msg[p]) == 8) {
        with_subnet = r;
        return false;
      }
    return true;
  });
  if (with_subnet) opt = with_subnet;
  // Growing the OPT record would shift the records behind it and spoil pointers into them, hence
  // the flat copy. If that cannot be made, the message is returned unchanged.
  if (opt && HasPointerAfter(msg, opt->End())) {
    auto flat = Decompress(msg);
    if (!flat) return msg;
    msg = std::move(*flat);
    opt.reset();
    WalkRecords(msg, [&](const RecordRef& r) {
      if (r.section == 3 && r.type == kTypeOPT && !opt) opt = r;
      return true;
    });
  }
  if (!opt) {
    // Trailing bytes behind the last record have to go, or the new record would not be found where
    // the count says it is.
    msg.resize(MessageEnd(msg));
    msg.push_back(0);  // owner "."
    Append16(msg, kTypeOPT);
    Append16(msg, 0);
    Append32(msg, 0);
    Append16(msg, 0);
    Header h;
    ReadHeader(msg, h);
    Put16(&msg[10], uint16_t(h.arcount + 1));
    // The empty record is 11 bytes: 1 owner, 2 type, 2 class, 4 TTL and 2 length, which puts the
    // TTL 6 bytes before the end.
    opt = RecordRef{3, msg.size() - 11, msg.size() - 6, msg.size(), kTypeOPT, 0, 0, 0};
  }
  const bool v4 = prefix.addr.is_v4();
  const int bits = std::clamp(prefix.bits, 0, v4 ? 32 : 128);
  std::array<uint8_t, 16> addr{};
  if (v4) {
    auto b = prefix.addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), addr.begin());
  } else {
    auto b = prefix.addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), addr.begin());
  }
  const size_t used = (size_t(bits) + 7) / 8;
  for (size_t i = 0; i < 16; ++i) {
    int keep = bits - int(i) * 8;
    if (keep <= 0)
      addr[i] = 0;
    else if (keep < 8)
      addr[i] &= uint8_t(0xFF << (8 - keep));
  }
  Message rdata;
  bool replaced = false;
  for (size_t p = opt->rdata_at; p + 4 <= opt->End();) {
    uint16_t code = Get16(&msg[p]), len = Get16(&msg[p + 2]);
    size_t next = std::min(opt->End(), p + 4 + len);
    if (code == 8 && !replaced) {
      // The scope byte of the replaced option is carried over; it lies behind the 4-byte option
      // header, 2 bytes of family and 1 of prefix length.
      uint8_t scope = len >= 4 && p + 8 <= opt->End() ? msg[p + 7] : 0;
      Append16(rdata, 8);
      Append16(rdata, uint16_t(4 + used));
      Append16(rdata, v4 ? 1 : 2);
      rdata.push_back(uint8_t(bits));
      rdata.push_back(scope);
      rdata.insert(rdata.end(), addr.begin(), addr.begin() + used);
      replaced = true;
    } else {
      rdata.insert(rdata.end(), msg.begin() + p, msg.begin() + next);
    }
    p = next;
  }
  if (!replaced) {
    Append16(rdata, 8);
    Append16(rdata, uint16_t(4 + used));
    Append16(rdata, v4 ? 1 : 2);
    rdata.push_back(uint8_t(bits));
    rdata.push_back(0);
    rdata.insert(rdata.end(), addr.begin(), addr.begin() + used);
  }
  ReplaceRdata(msg, *opt, rdata);
  return msg;
}

void ReplaceOPT(Message& msg, bool append, uint16_t udp_size, bool do_flag) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t last_end = 0;
  WalkRecords(msg, [&](const RecordRef& r) {
    if (r.section == 3 && r.type == kTypeOPT) spans.emplace_back(r.start, r.End());
    last_end = r.End();
    return true;
  });
  // If a record follows the last OPT, erasing that OPT would move it and break pointers to it. The
  // offsets are collected again because the flat copy has others.
  if (!spans.empty() && spans.back().second != last_end) {
    if (auto flat = Decompress(msg)) {
      msg = std::move(*flat);
      spans.clear();
      WalkRecords(msg, [&](const RecordRef& r) {
        if (r.section == 3 && r.type == kTypeOPT) spans.emplace_back(r.start, r.End());
        return true;
      });
    }
  }
  Header h;
  if (!ReadHeader(msg, h)) return;
  msg.resize(MessageEnd(msg));
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) msg.erase(msg.begin() + it->first, msg.begin() + it->second);
  uint16_t arcount = uint16_t(h.arcount - spans.size());
  if (append) {
    msg.push_back(0);
    Append16(msg, kTypeOPT);
    Append16(msg, udp_size);
    Append32(msg, do_flag ? 0x8000 : 0);
    Append16(msg, 0);
    ++arcount;
  }
  Put16(&msg[10], arcount);
}

void FilterHTTPSHints(Message& msg, bool drop_v6) {
  const uint16_t drop_key = drop_v6 ? 6 : 4;
  bool any = false;
  WalkRecords(msg, [&](const RecordRef& r) {
    if (r.section == 1 && r.type == kTypeHTTPS) any = true;
    return !any;
  });
  if (!any) return;
  if (auto flat = Decompress(msg))
    msg = std::move(*flat);
  else
    return;
  // Rewrite from the last record backwards so earlier offsets stay valid.
  std::vector<RecordRef> targets;
  WalkRecords(msg, [&](const RecordRef& r) {
    if (r.section == 1 && r.type == kTypeHTTPS) targets.push_back(r);
    return true;
  });
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    const RecordRef& r = *it;
    size_t p = ReadName(msg, r.rdata_at + 2);
    if (r.rdlength < 3 || p == 0 || p > r.End()) continue;
    // Keeps priority and target name as they are; the loop then copies each parameter except the
    // dropped key.
    Message rdata(msg.begin() + r.rdata_at, msg.begin() + p);
    while (p + 4 <= r.End()) {
      uint16_t key = Get16(&msg[p]), len = Get16(&msg[p + 2]);
      size_t next = std::min(r.End(), p + 4 + len);
      if (key != drop_key) rdata.insert(rdata.end(), msg.begin() + p, msg.begin() + next);
      p = next;
    }
    ReplaceRdata(msg, r, rdata);
  }
}

// Never below 512: no OPT or an announced size of 100 gives 512, an announced 1232 gives 1232.
size_t UDPAnswerLimit(Bytes query) { return std::max<size_t>(512, EDNSSize(query)); }

Result<network::Buffer> TruncateDNSMessage(Bytes query, Bytes response, size_t headroom) {
  return TruncateDNSMessageTo(UDPAnswerLimit(query), response, headroom);
}

Result<network::Buffer> TruncateDNSMessageTo(size_t limit, Bytes response, size_t headroom) {
  // The response size is room enough on both paths: either the response goes in whole, or the kept
  // parts stay within limit, which is then smaller. put relies on this and checks nothing itself.
  network::Buffer out = network::Buffer::Get(2 * headroom + 1 + response.size());
  out.Reset(headroom);
  auto put = [&out](Bytes data) {
    std::memcpy(out.FreeSpace().data(), data.data(), data.size());
    out.Extend(data.size());
  };
  if (response.size() <= limit) {
    if (!Validate(response)) return Error::New("dns: bad response");
    put(response);
    return out;
  }
  Message flat;
  Bytes src = response;
  auto opt = FindOPT(src);
  // The OPT record moves to the end, so records behind it change place and their names must not
  // depend on offsets. src then views flat, which therefore lives outside this block, and opt is
  // looked up anew.
  if (opt && HasPointerAfter(src, opt->End())) {
    auto d = Decompress(src);
    if (!d) return Error::New("dns: bad response");
    flat = std::move(*d);
    src = flat;
    opt = FindOPT(src);
  }
  Header h;
  if (!ReadHeader(src, h)) return Error::New("dns: bad response");
  // Header and questions always stay; records follow while they fit,
  // leaving room for the OPT record.
  size_t pos = kHeaderSize;
  for (int i = 0; i < h.qdcount; ++i) {
    size_t next = ReadName(src, pos);
    if (next == 0 || next + 4 > src.size()) return Error::New("dns: bad response");
    pos = next + 4;
  }
  // Set aside before any record is taken: with limit 512, a question ending at 29 and an 11-byte
  // OPT, 472 bytes remain for records, room for 29 of 16 bytes.
  const size_t opt_len = opt ? opt->End() - opt->start : 0;
  if (pos + opt_len > limit) return Error::New("dns: response question does not fit");
  size_t total = pos;
  std::vector<std::pair<size_t, size_t>> keep;
  uint16_t kept[3] = {0, 0, 0};
  bool ok = WalkRecords(src, [&](const RecordRef& r) {
    if (r.type == kTypeOPT && r.section == 3) return true;
    if (r.End() - r.start + total + opt_len > limit) return false;
    total += r.End() - r.start;
    keep.emplace_back(r.start, r.End());
    ++kept[r.section - 1];
    return true;
  });
  if (!ok) return Error::New("dns: bad response");
  put(src.subspan(0, pos));
  for (auto [b, e] : keep) put(src.subspan(b, e - b));
  if (opt) put(src.subspan(opt->start, opt_len));
  uint8_t* head = reinterpret_cast<uint8_t*>(out.Data());
  // Tells the client the answer is cut, so it can ask again over a stream.
  Put16(head + 2, uint16_t(h.flags | kFlagTC));
  Put16(head + 6, kept[0]);
  Put16(head + 8, kept[1]);
  Put16(head + 10, uint16_t(kept[2] + (opt ? 1 : 0)));
  return out;
}

std::vector<std::pair<std::string, std::string>> RecordTexts(Bytes msg) {
  std::vector<std::pair<std::string, std::string>> out;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, msg.data(), msg.size()) != LDNS_STATUS_OK || !pkt) return out;
  // The lists belong to pkt and go with ldns_pkt_free; the strings are separate allocations that
  // each need their own free.
  for (ldns_rr_list* list : {ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)}) {
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(list, i);
      char* text = ldns_rr2str(rr);
      char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
      out.emplace_back(type ? type : "", text ? FormatQuestion(text) : "");
      std::free(text);
      std::free(type);
    }
  }
  ldns_pkt_free(pkt);
  return out;
}

std::string QuestionText(const Question& question) {
  char* cls = ldns_rr_class2str(ldns_rr_class(question.qclass));
  char* type = ldns_rr_type2str(ldns_rr_type(question.type));
  // For example ;example.com. with IN and A ends up as example.com. IN A.
  std::string out = ";" + question.Text() + "\t" + (cls ? cls : "") + "\t " + (type ? type : "");
  std::free(cls);
  std::free(type);
  return FormatQuestion(out);
}

Message NewQuery(std::string_view fqdn, uint16_t type, uint16_t qclass) {
  Message out;
  Append16(out, 0);
  Append16(out, kFlagRD);
  Append16(out, 1);
  Append16(out, 0);
  Append32(out, 0);
  auto name = NameWire(fqdn);
  // An invalid name becomes the root, a single zero byte, so the query stays well formed.
  if (!name) name = Message{0};
  out.insert(out.end(), name->begin(), name->end());
  Append16(out, type);
  Append16(out, qclass);
  return out;
}

}  // namespace quorlane::dns
