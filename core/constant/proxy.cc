/*
 * Maps a component's type text to its display form by scanning a fixed table, with one fallback
 * for text that has no row.
 */
#include "core/constant/proxy.h"

#include <array>
#include <utility>

namespace quorlane::constant {
namespace {

// The size is written out and must change with the rows. One row too many fails to compile, but a
// size set too large leaves empty pairs, and empty text would then match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kDisplayNames = {{
    {"dns", "DNS"},
    {"ssh", "SSH"},
    {"tor", "Tor"},
    {"tun", "TUN"},
    {"http", "HTTP"},
    {"tuic", "TUIC"},
    {"block", "Block"},
    {"mixed", "Mixed"},
    {"naive", "Naive"},
    {"socks", "SOCKS"},
    {"vless", "VLESS"},
    {"vmess", "VMess"},
    {"anytls", "AnyTLS"},
    {"direct", "Direct"},
    {"tproxy", "TProxy"},
    {"trojan", "Trojan"},
    {"urltest", "URLTest"},
    {"hysteria", "Hysteria"},
    {"redirect", "Redirect"},
    {"selector", "Selector"},
    {"hysteria2", "Hysteria2"},
    {"shadowtls", "ShadowTLS"},
    {"tailscale", "Tailscale"},
    {"wireguard", "WireGuard"},
    {"shadowsocks", "Shadowsocks"},
    {"shadowsocksr", "ShadowsocksR"},
}};

}  // namespace

std::string ProxyDisplayName(std::string_view type) {
  for (const auto& [name, display] : kDisplayNames) {
    if (name == type) return std::string(display);
  }
  return "Unknown";
}

}  // namespace quorlane::constant
