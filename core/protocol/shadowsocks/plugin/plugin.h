// SIP003 plugins run inside the core: a plugin opens each stream to the
// Shadowsocks server in its own way. Built in: "obfs-local" (simple-obfs)
// and "v2ray-plugin" (a V2Ray WebSocket or QUIC transport).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/protocol/shadowsocks/plugin/options.h"

namespace quorlane::sip003 {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual network::Task<Result<network::ConnPtr>> DialContext(Context ctx) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

using PluginConstructor = std::function<Result<PluginPtr>(const Context& ctx, const Args& args,
                                                          adapter::RouterPtr router, network::DialerPtr dialer,
                                                          network::Socksaddr server)>;

// Parses the options ("parse plugin_opts: ..."), then builds the plugin
// of that name ("plugin not found: NAME").
Result<PluginPtr> CreatePlugin(const Context& ctx, const std::string& name, std::string_view options,
                               adapter::RouterPtr router, network::DialerPtr dialer, network::Socksaddr server);

// The built-in constructors, for tests that check their option handling.
Result<PluginPtr> NewObfsLocal(const Context& ctx, const Args& args, adapter::RouterPtr router,
                               network::DialerPtr dialer, network::Socksaddr server);
Result<PluginPtr> NewV2RayPlugin(const Context& ctx, const Args& args, adapter::RouterPtr router,
                                 network::DialerPtr dialer, network::Socksaddr server);

}  // namespace quorlane::sip003
