/*
 * Turns a plugin name and its option text into an object that opens streams to one server.
 * `CreatePlugin` parses the options, finds the constructor by name and hands it the dialer and the
 * server, which the plugin keeps or passes on to its transport. The obfs plugin dials a TCP
 * connection per stream and wraps it; the V2Ray plugin asks one shared transport for each stream,
 * with or without a Mux.Cool layer on top. Unknown modes and malformed mux counts are refused
 * while building, before `DialContext` can be called.
 */
#include "core/protocol/shadowsocks/plugin/plugin.h"

#include <charconv>
#include <map>

#include "core/common/error.h"
#include "core/protocol/shadowsocks/plugin/obfs.h"
#include "core/transport/muxcool/client.h"
#include "core/transport/tls/client.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::sip003 {
namespace {

// The Host header of the WebSocket request when "host" is not given.
constexpr const char* kDefaultV2RayHost = "cdn.corvane.app";

// Each call dials anew and moves the connection into a wrapper of its own, leaving the fields
// unchanged, so one plugin can serve many streams.
class ObfsLocal final : public Plugin {
 public:
  ObfsLocal(network::DialerPtr dialer, network::Socksaddr server, bool tls, std::string host)
      : dialer_(std::move(dialer)), server_(std::move(server)), tls_(tls), host_(std::move(host)) {}

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override {
    auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!conn) co_return conn.error();
    if (tls_) co_return network::ConnPtr(std::make_shared<simple_obfs::TLSObfs>(std::move(*conn), host_));
    co_return network::ConnPtr(
        std::make_shared<simple_obfs::HTTPObfs>(std::move(*conn), host_, std::to_string(server_.Port())));
  }

 private:
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  bool tls_;
  std::string host_;
};

// A transport without multiplexing is a plugin by itself.
class TransportPlugin final : public Plugin {
 public:
  explicit TransportPlugin(v2ray::ClientTransportPtr transport) : transport_(std::move(transport)) {}
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override {
    return transport_->DialContext(std::move(ctx));
  }

 private:
  v2ray::ClientTransportPtr transport_;
};

// v2ray-plugin's multiplexing: each stream of the transport carries one
// Mux.Cool sub-connection towards the marker destination.
class MuxTransportPlugin final : public Plugin {
 public:
  explicit MuxTransportPlugin(v2ray::ClientTransportPtr transport) : transport_(std::move(transport)) {}
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override {
    auto conn = co_await transport_->DialContext(std::move(ctx));
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::make_shared<muxcool::StreamClient>(
        std::move(*conn), network::Socksaddr::FromFqdn(muxcool::kMarkerName, muxcool::kMarkerPort)));
  }

 private:
  v2ray::ClientTransportPtr transport_;
};

}  // namespace

Result<PluginPtr> NewObfsLocal(const Context&, const Args& args, adapter::RouterPtr, network::DialerPtr dialer,
                               network::Socksaddr server) {
  // Without `obfs` the mode is `http`; a value other than `http` and `tls`, an empty one included,
  // is refused.
  std::string mode = args.Get("obfs").value_or("http");
  if (mode != "http" && mode != "tls") return Error::New("unknown obfs mode " + mode);
  return PluginPtr(
      std::make_shared<ObfsLocal>(std::move(dialer), std::move(server), mode == "tls", args.Get("obfs-host").value_or("")));
}

Result<PluginPtr> NewV2RayPlugin(const Context& ctx, const Args& args, adapter::RouterPtr, network::DialerPtr dialer,
                                 network::Socksaddr server) {
  option::OutboundTLSOptions tls_options;
  // Only the key's presence counts, not its value, so `tls=0` turns TLS on as well.
  tls_options.enabled = args.Get("tls").has_value();
  // `host` serves twice: as the TLS server name here and as the WebSocket Host header below.
  // Without it the server name stays unset and only the header falls back to the default.
  auto host = args.Get("host");
  if (host) tls_options.server_name = *host;
  if (auto cert = args.Get("cert")) tls_options.certificate_path = *cert;
  // `certRaw` holds just the text between the PEM marker lines, which are put back here.
  if (auto raw = args.Get("certRaw"))
    tls_options.certificate = std::vector<std::string>{"-----BEGIN CERTIFICATE-----\n" + *raw +
                                                       "\n-----END CERTIFICATE-----"};
  std::string mode = args.Get("mode").value_or("websocket");
  tls::TLSClientConfigPtr tls;
  if (tls_options.enabled) {
    // Has to come before `server` is moved into the transport below, as it reads the server's
    // address.
    auto config = tls::NewClientWithOptions({ctx, nullptr, server.AddrString(), tls_options});
    if (!config) return config.error();
    tls = std::move(*config);
  }
  option::V2RayTransportOptions transport_options;
  // Stays 0 for QUIC: a `mux` option is not read in that mode, and each stream is used directly.
  int mux = 0;
  if (mode == "websocket") {
    transport_options.type = "ws";
    transport_options.websocket_options.path = args.Get("path").value_or("/");
    transport_options.websocket_options.headers["Host"] = std::vector<std::string>{host.value_or(kDefaultV2RayHost)};
    mux = 1;
    if (auto text = args.Get("mux")) {
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mux);
      // The whole text must be a number: `4x` stops early, while an empty value or one too large
      // for an int sets `ec`. `mux=0` is valid and leaves out the Mux.Cool layer.
      if (ec != std::errc{} || end != text->data() + text->size())
        return Wrap("parse mux value", Error::New("invalid syntax: " + *text));
    }
  } else if (mode == "quic") {
    transport_options.type = "quic";
  } else {
    return Error::New("v2ray-plugin: unknown mode: " + mode);
  }
  // The transport lives on in the plugin and serves later dials, so it gets the background context
  // and not `ctx`, which belongs to this call.
  auto transport = v2ray::NewClientTransport(Context::Background(), std::move(dialer), std::move(server),
                                             transport_options, std::move(tls));
  if (!transport) return transport.error();
  // Any positive count is one sub-connection per stream.
  if (mux > 0) return PluginPtr(std::make_shared<MuxTransportPlugin>(std::move(*transport)));
  return PluginPtr(std::make_shared<TransportPlugin>(std::move(*transport)));
}

Result<PluginPtr> CreatePlugin(const Context& ctx, const std::string& name, std::string_view options,
                               adapter::RouterPtr router, network::DialerPtr dialer, network::Socksaddr server) {
  auto args = ParsePluginOptions(options);
  if (!args) return Wrap("parse plugin_opts", args.error());
  // Built once, on the first call whose options parse. A new plugin needs an entry here and the
  // same constructor signature.
  static const std::map<std::string, PluginConstructor> kPlugins = {{"obfs-local", NewObfsLocal},
                                                                    {"v2ray-plugin", NewV2RayPlugin}};
  auto it = kPlugins.find(name);
  if (it == kPlugins.end()) return Error::New("plugin not found: " + name);
  return it->second(ctx, *args, std::move(router), std::move(dialer), std::move(server));
}

}  // namespace quorlane::sip003
