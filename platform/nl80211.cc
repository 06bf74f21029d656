#include "platform/nl80211.h"

#include <libmnl/libmnl.h>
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
  if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return nullptr;
  // mnl reads the header in place: it must be aligned.
  if (reinterpret_cast<uintptr_t>(message.data()) % alignof(nlmsghdr) != 0) return nullptr;
  const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
  if (header->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN || header->nlmsg_len > message.size()) return nullptr;
  if (header->nlmsg_type != family) return nullptr;
  return header;
}

uint8_t Command(const nlmsghdr* header) {
  return reinterpret_cast<const genlmsghdr*>(reinterpret_cast<const char*>(header) + NLMSG_HDRLEN)->cmd;
}

// Calls `each` for every attribute in [at, end); the walk stops at the
// first one that does not fit in what is left.
template <typename Each>
void Walk(const char* at, const char* end, Each&& each) {
  while (end - at >= static_cast<ptrdiff_t>(sizeof(nlattr))) {
    const auto* attr = reinterpret_cast<const nlattr*>(at);
    if (!mnl_attr_ok(attr, static_cast<int>(end - at))) break;
    each(attr);
    at += MNL_ALIGN(attr->nla_len);
  }
}

template <typename Each>
void ForEachAttribute(const nlmsghdr* header, Each&& each) {
  const char* start = reinterpret_cast<const char*>(header);
  Walk(start + NLMSG_HDRLEN + GENL_HDRLEN, start + header->nlmsg_len, each);
}

template <typename Each>
void ForEachNested(const nlattr* nest, Each&& each) {
  const char* start = static_cast<const char*>(mnl_attr_get_payload(nest));
  Walk(start, start + mnl_attr_get_payload_len(nest), each);
}

std::optional<uint32_t> U32(const nlattr* attr) {
  if (mnl_attr_get_payload_len(attr) < sizeof(uint32_t)) return std::nullopt;
  uint32_t value;
  std::memcpy(&value, mnl_attr_get_payload(attr), sizeof value);
  return value;
}

std::optional<uint16_t> U16(const nlattr* attr) {
  if (mnl_attr_get_payload_len(attr) < sizeof(uint16_t)) return std::nullopt;
  uint16_t value;
  std::memcpy(&value, mnl_attr_get_payload(attr), sizeof value);
  return value;
}

// A NUL-terminated or bounded string attribute.
std::string Text(const nlattr* attr) {
  const char* data = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(data, strnlen(data, mnl_attr_get_payload_len(attr)));
}

// The SSID element of the information elements (id, length, bytes ...).
std::optional<std::string> SSIDOf(const nlattr* elements) {
  const auto* at = static_cast<const uint8_t*>(mnl_attr_get_payload(elements));
  size_t left = mnl_attr_get_payload_len(elements);
  while (left >= 2) {
    const uint8_t id = at[0];
    const uint8_t len = at[1];
    if (len > left - 2) return std::nullopt;
    if (id == kSSIDElement) return std::string(reinterpret_cast<const char*>(at + 2), len);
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
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::optional<Family> ReadFamily(std::span<const std::byte> message) {
  const nlmsghdr* header = Header(message, GENL_ID_CTRL);
  if (!header || Command(header) != CTRL_CMD_NEWFAMILY) return std::nullopt;
  Family family;
  bool named = false;
  ForEachAttribute(header, [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case CTRL_ATTR_FAMILY_NAME:
        named = Text(attr) == NL80211_GENL_NAME;
        break;
      case CTRL_ATTR_FAMILY_ID:
        if (auto id = U16(attr)) family.id = *id;
        break;
      case CTRL_ATTR_MCAST_GROUPS:
        ForEachNested(attr, [&](const nlattr* group) {
          std::string name;
          uint32_t id = 0;
          ForEachNested(group, [&](const nlattr* field) {
            if (mnl_attr_get_type(field) == CTRL_ATTR_MCAST_GRP_NAME) name = Text(field);
            if (mnl_attr_get_type(field) == CTRL_ATTR_MCAST_GRP_ID) id = U32(field).value_or(0);
          });
          if (name == NL80211_MULTICAST_GROUP_MLME) family.mlme_group = id;
        });
        break;
    }
  });
  if (!named || family.id == 0) return std::nullopt;
  return family;
}

std::optional<Interface> ReadInterface(std::span<const std::byte> message, uint16_t family) {
  const nlmsghdr* header = Header(message, family);
  if (!header || Command(header) != NL80211_CMD_NEW_INTERFACE) return std::nullopt;
  Interface out;
  ForEachAttribute(header, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == NL80211_ATTR_IFINDEX) out.ifindex = U32(attr).value_or(0);
    if (mnl_attr_get_type(attr) == NL80211_ATTR_IFNAME) out.name = Text(attr);
  });
  if (out.ifindex == 0) return std::nullopt;
  return out;
}

std::optional<Network> ReadAssociated(std::span<const std::byte> message, uint16_t family) {
  const nlmsghdr* header = Header(message, family);
  if (!header || Command(header) != NL80211_CMD_NEW_SCAN_RESULTS) return std::nullopt;
  std::optional<uint32_t> status;
  std::optional<std::string> ssid;
  std::string bssid;
  ForEachAttribute(header, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) != NL80211_ATTR_BSS) return;
    ForEachNested(attr, [&](const nlattr* field) {
      switch (mnl_attr_get_type(field)) {
        case NL80211_BSS_STATUS:
          status = U32(field);
          break;
        case NL80211_BSS_BSSID:
          if (mnl_attr_get_payload_len(field) == 6)
            bssid = Hex(static_cast<const uint8_t*>(mnl_attr_get_payload(field)), 6);
          break;
        case NL80211_BSS_INFORMATION_ELEMENTS:
          ssid = SSIDOf(field);
          break;
      }
    });
  });
  if (!status || (*status != NL80211_BSS_STATUS_ASSOCIATED && *status != NL80211_BSS_STATUS_IBSS_JOINED))
    return std::nullopt;
  if (!ssid || ssid->empty() || ssid->size() > kMaxSSID || bssid.empty()) return std::nullopt;
  return Network{Trim(*ssid), bssid};
}

bool IsConnectionChange(std::span<const std::byte> message, uint16_t family) {
  const nlmsghdr* header = Header(message, family);
  if (!header) return false;
  const uint8_t command = Command(header);
  return command == NL80211_CMD_CONNECT || command == NL80211_CMD_DISCONNECT;
}

}  // namespace corvane::platform::nl80211
