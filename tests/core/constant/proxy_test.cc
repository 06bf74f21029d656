/*
 * Checks two small lookups: the display name for a proxy type string, and the shared TLS error.
 * The name lookup must match a type exactly and give one fixed word for anything else. The error
 * must stay recognisable after wrapping, which callers rely on when they test for it with Is.
 */
#include "core/constant/proxy.h"

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/constant/error.h"

namespace quorlane::constant {
namespace {

TEST(ProxyDisplayName, EveryTypeOfTheTable) {
  const std::pair<const char*, const char*> cases[] = {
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
  };
  for (const auto& [type, display] : cases) EXPECT_EQ(ProxyDisplayName(type), display) << type;
}

// Near misses cover the ways a loose match could slip through: other case, a trailing space, one
// character too many or too few, and the empty string.
TEST(ProxyDisplayName, AnythingElseIsUnknown) {
  for (const char* type :
       {"", "VMESS", "VMess", "vmess ", "shadowsocks2", "shadowsock", "socks5", "hysteria3", "Unknown"}) {
    EXPECT_EQ(ProxyDisplayName(type), "Unknown") << '"' << type << '"';
  }
}

TEST(ErrTLSRequired, OneSharedValueSeenThroughWrapping) {
  EXPECT_EQ(ErrTLSRequired().Text(), "TLS required");
  Error wrapped = Wrap("outbound/trojan[proxy]", ErrTLSRequired());
  EXPECT_EQ(wrapped.Text(), "outbound/trojan[proxy]: TLS required");
  EXPECT_TRUE(wrapped.Is(ErrTLSRequired()));
  // Is goes by the shared value and not by the text, so a new error with the same words does not
  // match.
  EXPECT_FALSE(Error::New("TLS required").Is(ErrTLSRequired()));
}

}  // namespace
}  // namespace quorlane::constant
