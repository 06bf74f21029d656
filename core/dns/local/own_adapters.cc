/*
 * Filters DNS server addresses by whether they belong to the program's own interfaces.
 * OwnInterfaces turns interface names into entries with addresses, and WithoutOwnAdapters tests
 * each server string against them through Split, a zone match and a prefix match. The order of the
 * kept servers stays as given.
 */
#include "core/dns/local/own_adapters.h"

#include <algorithm>

#include "core/common/network/interface.h"

namespace quorlane::dns::local {
namespace {

bool LinkLocal(const boost::asio::ip::address& addr) {
  if (!addr.is_v6()) return false;
  auto b = addr.to_v6().to_bytes();
  // Matches fe80::/10: the mask keeps the top two bits of the second byte, so febf passes and fec0
  // does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// The host and zone of "host:port", "[host]:port" or "[host%zone]:port".
bool Split(const std::string& server, std::string& host, std::string& zone) {
  std::string_view s = server;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    s = s.substr(1, close - 1);
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  auto pct = s.find('%');
  host = std::string(s.substr(0, pct));
  zone = pct == std::string_view::npos ? std::string() : std::string(s.substr(pct + 1));
  return true;
}

bool Owned(const std::string& server, const std::vector<adapter::NetworkInterface>& own) {
  std::string host, zone;
  // A string that cannot be split or parsed counts as not owned and stays in the list.
  if (!Split(server, host, zone)) return false;
  for (const auto& iface : own)
    if (!zone.empty() && zone == iface.name) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || LinkLocal(addr)) return false;
  for (const auto& iface : own)
    for (const auto& prefix : iface.addresses)
      if (network::InterfaceAddress{prefix.addr, prefix.bits}.Contains(addr)) return true;
  return false;
}

}  // namespace

std::vector<std::string> WithoutOwnAdapters(const std::vector<std::string>& servers,
                                            const std::vector<adapter::NetworkInterface>& own) {
  if (own.empty()) return servers;
  std::vector<std::string> kept;
  for (const auto& server : servers)
    if (!Owned(server, own)) kept.push_back(server);
  if (kept.empty()) kept = {"127.0.0.1:53", "[::1]:53"};
  return kept;
}

std::vector<adapter::NetworkInterface> OwnInterfaces(const adapter::NetworkManager& manager,
                                                     std::vector<std::string> names) {
  if (names.empty()) return {};
  std::vector<adapter::NetworkInterface> own;
  for (auto& iface : manager.Interfaces())
    if (std::find(names.begin(), names.end(), iface.name) != names.end()) own.push_back(std::move(iface));
  // A name without addresses still matches servers by zone. Once moved into own, a repeated name
  // is found there and not added twice.
  for (auto& name : names)
    if (std::none_of(own.begin(), own.end(), [&](const auto& iface) { return iface.name == name; }))
      own.push_back(adapter::NetworkInterface{.name = std::move(name)});
  return own;
}

}  // namespace quorlane::dns::local
