/*
 * Reads generic-netlink messages in place, layer by layer: Header validates the message, Command
 * picks out its command byte, Walk steps through attributes at the top level or inside a nest, and
 * SSIDOf goes through the 802.11 elements. The inner helpers rely on the checks made before them:
 * Command needs a header that Header returned, and AttrLen and AttrData need an attribute that
 * passed AttrFits. The public readers keep no state between calls. ReadInterface and
 * ReadAssociated collect fields into locals and judge them after the walk, so attributes may come
 * in any order.
 */
#include "platform/nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstddef>
#include <cstring>

namespace corvane::platform::nl80211 {

namespace {

constexpr size_t kMaxSSID = 32;
constexpr uint8_t kSSIDElement = 0;

// The message's header when it is whole and of `family`; null otherwise.
const nlmsghdr* Header(std::span<const std::byte> message, uint16_t family) {
  // The two headers take 16 and 4 bytes, so anything under 20 bytes cannot be read.
  if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return nullptr;
  // The header and attributes are read in place: they must be aligned.
  if (reinterpret_cast<uintptr_t>(message.data()) % alignof(nlmsghdr) != 0) return nullptr;
  const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
  // The claimed length must cover both headers, because the attribute walk starts after them, and
  // must stay inside the span. Bytes beyond nlmsg_len are ignored.
  if (header->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN || header->nlmsg_len > message.size()) return nullptr;
  // The kernel assigns generic-netlink family ids at run time, so the caller supplies the number;
  // control messages such as NLMSG_ERROR have other types and drop out here.
  if (header->nlmsg_type != family) return nullptr;
  return header;
}

uint8_t Command(const nlmsghdr* header) {
  return reinterpret_cast<const genlmsghdr*>(reinterpret_cast<const char*>(header) + NLMSG_HDRLEN)->cmd;
}

// The netlink attribute format: a 4-byte header (length including the
// header, type) and the payload, each attribute padded to 4 bytes.
bool AttrFits(const nlattr* attr, int left) {
  // `left` is signed because the last attribute may lack its padding, and NextAttr then takes it
  // below zero; the first test catches that before attr is read. Requiring nla_len to cover its
  // own header also keeps the walk moving, since a length of 0 would step nowhere forever.
  return left >= static_cast<int>(sizeof(nlattr)) && attr->nla_len >= sizeof(nlattr) && attr->nla_len <= left;
}
const nlattr* NextAttr(const nlattr* attr, int* left) {
  // With nla_len 9 the payload is 5 bytes, but the next attribute starts 12 bytes on.
  const int step = NLA_ALIGN(attr->nla_len);
  *left -= step;
  return reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attr) + step);
}
int AttrLen(const nlattr* attr) { return attr->nla_len - NLA_HDRLEN; }
const void* AttrData(const nlattr* attr) { return reinterpret_cast<const char*>(attr) + NLA_HDRLEN; }
// The two top bits of the type are flags for nesting and byte order, and must go before comparing.
int AttrType(const nlattr* attr) { return attr->nla_type & NLA_TYPE_MASK; }

// Calls `each` for every attribute in [at, end); the walk stops at the
// first one that does not fit in what is left.
template <typename Each>
void Walk(const char* at, const char* end, Each&& each) {
  int left = static_cast<int>(end - at);
  for (const auto* attr = reinterpret_cast<const nlattr*>(at); AttrFits(attr, left); attr = NextAttr(attr, &left))
    each(attr);
}

// An attribute's payload length; AttrFits has checked that it is whole.
size_t PayloadLen(const nlattr* attr) { return static_cast<size_t>(AttrLen(attr)); }

template <typename Each>
void ForEachAttribute(const nlmsghdr* header, Each&& each) {
  const char* start = reinterpret_cast<const char*>(header);
  Walk(start + NLMSG_HDRLEN + GENL_HDRLEN, start + header->nlmsg_len, each);
}

template <typename Each>
void ForEachNested(const nlattr* nest, Each&& each) {
  // The walk is bounded by the nest's own payload, so a bad inner length cannot reach into the
  // attribute that follows the nest.
  const char* start = static_cast<const char*>(AttrData(nest));
  Walk(start, start + PayloadLen(nest), each);
}

std::optional<uint32_t> U32(const nlattr* attr) {
  // A longer payload is accepted and its first four bytes are used.
  if (PayloadLen(attr) < sizeof(uint32_t)) return std::nullopt;
  uint32_t value;
  std::memcpy(&value, AttrData(attr), sizeof value);
  return value;
}

// A NUL-terminated or bounded string attribute.
std::string Text(const nlattr* attr) {
  const char* data = static_cast<const char*>(AttrData(attr));
  return std::string(data, strnlen(data, PayloadLen(attr)));
}

// The SSID element of the information elements (id, length, bytes ...).
std::optional<std::string> SSIDOf(const nlattr* elements) {
  const auto* at = static_cast<const uint8_t*>(AttrData(elements));
  size_t left = PayloadLen(elements);
  while (left >= 2) {
    const uint8_t id = at[0];
    const uint8_t len = at[1];
    // `left` is at least 2 here, so the subtraction cannot wrap. An element that claims more than
    // remains ends the search with nothing.
    if (len > left - 2) return std::nullopt;
    if (id == kSSIDElement) return std::string(reinterpret_cast<const char*>(at + 2), len);
    // For the bytes 01 01 82 00 03 66 6F 6F, the first element has id 1 and is skipped as 3 bytes;
    // the next has id 0 and length 3 and gives "foo".
    at += 2 + len;
    left -= 2 + len;
  }
  return std::nullopt;
}

std::string Trim(const std::string& text) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string Hex(const uint8_t* bytes, size_t n) {
  constexpr const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High digit first, with leading zeros kept: the byte 0x0A becomes "0A", so the text is two
    // digits per byte.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::optional<Interface> ReadInterface(std::span<const std::byte> message, uint16_t family) {
  const nlmsghdr* header = Header(message, family);
  if (!header || Command(header) != NL80211_CMD_NEW_INTERFACE) return std::nullopt;
  Interface out;
  ForEachAttribute(header, [&](const nlattr* attr) {
    // Interface indexes start at 1, so 0 stands for a missing or short attribute and is rejected
    // after the walk. A missing name is let through as an empty string.
    if (AttrType(attr) == NL80211_ATTR_IFINDEX) out.ifindex = U32(attr).value_or(0);
    if (AttrType(attr) == NL80211_ATTR_IFNAME) out.name = Text(attr);
  });
  if (out.ifindex == 0) return std::nullopt;
  return out;
}

std::optional<Network> ReadAssociated(std::span<const std::byte> message, uint16_t family) {
  const nlmsghdr* header = Header(message, family);
  if (!header || Command(header) != NL80211_CMD_NEW_SCAN_RESULTS) return std::nullopt;
  // Optional, because status 0 is a real value (authenticated but not associated) and has to
  // differ from no status at all.
  std::optional<uint32_t> status;
  std::optional<std::string> ssid;
  std::string bssid;
  ForEachAttribute(header, [&](const nlattr* attr) {
    if (AttrType(attr) != NL80211_ATTR_BSS) return;
    ForEachNested(attr, [&](const nlattr* field) {
      switch (AttrType(field)) {
        case NL80211_BSS_STATUS:
          status = U32(field);
          break;
        case NL80211_BSS_BSSID:
          // An address of another length leaves bssid empty, which rejects the entry below.
          if (PayloadLen(field) == 6) bssid = Hex(static_cast<const uint8_t*>(AttrData(field)), 6);
          break;
        case NL80211_BSS_INFORMATION_ELEMENTS:
          ssid = SSIDOf(field);
          break;
      }
    });
  });
  if (!status || (*status != NL80211_BSS_STATUS_ASSOCIATED && *status != NL80211_BSS_STATUS_IBSS_JOINED))
    return std::nullopt;
  // The 32-byte limit applies to the SSID as received, before trimming.
  if (!ssid || ssid->empty() || ssid->size() > kMaxSSID || bssid.empty()) return std::nullopt;
  return Network{Trim(*ssid), bssid};
}

// Only the command is examined, not the attributes, so a true result tells that something changed
// but not on which interface.
bool IsConnectionChange(std::span<const std::byte> message, uint16_t family) {
  const nlmsghdr* header = Header(message, family);
  if (!header) return false;
  const uint8_t command = Command(header);
  return command == NL80211_CMD_CONNECT || command == NL80211_CMD_DISCONNECT;
}

}  // namespace corvane::platform::nl80211
