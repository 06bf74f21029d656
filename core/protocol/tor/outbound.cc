/*
 * Runs a tor process as an outbound and dials through its SOCKS port. NewOutbound prepares the
 * files, the arguments and the upstream dialer; Start then launches tor, opens the upstream proxy,
 * configures tor to use it, enables the network and asks tor for its SOCKS address. `socks_`
 * exists only after all of that, and DialContext tests it before dialing. Close can run more than
 * once: by the owner, after a failed start and from the destructor.
 */
#include "core/protocol/tor/outbound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/expand_env.h"
#include "core/common/log/logger.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/socket_dial.h"
#include "core/common/quote.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::tor {

namespace {

std::string TorLowerCase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can give for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The system's own dialer, for tor's SOCKS port on loopback.
class LoopbackDialer final : public network::Dialer {
 public:
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string,
                                                      network::Socksaddr destination) override {
    // The network name is ignored and the socket settings are the defaults, so none of the
    // outbound's own dialer options apply to this local hop.
    auto conn = co_await network::DialTcpWith(std::move(ctx), network::SocketDialSettings{}, destination);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }
};

// The keys the outbound sets itself, which a "torrc" entry may not change.
bool IsProxyKey(const std::string& key) {
  return key == "Socks5Proxy" || key == "Socks5ProxyUsername" || key == "Socks5ProxyPassword";
}

}  // namespace

Outbound::Outbound(Context ctx, adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
                   std::shared_ptr<ProxyListener> proxy, StartConfig start, std::map<std::string, std::string> torrc)
    : AdaptedOutbound("tor", std::move(tag), {"tcp"}, std::move(dependencies)),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      proxy_(std::move(proxy)),
      start_(std::move(start)),
      torrc_(std::move(torrc)) {}

Outbound::~Outbound() { (void)Close(); }

quorlane::Error Outbound::Start(adapter::StartStage stage) {
  // Other stages succeed without doing anything.
  if (stage != adapter::StartStage::kStart) return {};
  quorlane::Error err = StartTor();
  // StartTor returns at its first failing step and leaves what it has made running, so the cleanup
  // is done here, once for all its exits.
  if (err) (void)Close();
  return err;
}

// The order of the steps matters. The proxy must listen before its port is read, since Port aborts
// otherwise, and tor must have the proxy keys before the network is enabled, so that it does not
// connect without its upstream.
quorlane::Error Outbound::StartTor() {
  auto started = Controller::Start(ctx_, start_, network::IoPoolFromContext(ctx_).Next());
  if (!started) return quorlane::Error::New(TorLowerCase(started.error().Text()));
  instance_ = *started;
  Controller& tor = *instance_;
  // Captures a bare `this`, so events must not outlive the outbound; Close, which the destructor
  // also runs, closes the controller that delivers them.
  auto on_event = [this](const Reply& reply) { LogEvent(reply); };
  if (quorlane::Error err = tor.Run(tor.AddEvents({"DEBUG", "ERR", "INFO", "NOTICE", "WARN"}, on_event))) return err;
  if (quorlane::Error err = proxy_->Start()) return err;

  std::string address = "127.0.0.1:" + std::to_string(proxy_->Port());
  logger_->Trace("created upstream proxy at ", address);
  logger_->Trace("upstream proxy username ", proxy_->Username());
  std::vector<std::pair<std::string, std::string>> upstream{
      {"Socks5Proxy", address}, {"Socks5ProxyUsername", proxy_->Username()}, {"Socks5ProxyPassword", proxy_->Password()}};
  if (quorlane::Error err = tor.Run(tor.ResetConf(upstream))) return err;
  // One entry per call, so that an error names the entry tor refused. The map yields the entries
  // in key order, not in the order they were written.
  for (const auto& [key, value] : torrc_) {
    if (IsProxyKey(key)) continue;
    std::vector<std::pair<std::string, std::string>> one{{key, value}};
    if (quorlane::Error err = tor.Run(tor.SetConf(one))) return Wrap("set " + key + "=" + value, err);
  }
  if (quorlane::Error err = tor.Run(tor.EnableNetwork(ctx_))) return err;

  // Begins as an error, so it cannot be mistaken for an answer before the query has assigned it.
  Result<std::vector<std::pair<std::string, std::string>>> listeners = quorlane::Error::New("no answer");
  // State comes in as parameters, not captures: a coroutine frame keeps its parameters, while
  // captures live in the lambda object and last only as long as it does. The answer leaves through
  // `out` because Run returns just an Error.
  if (quorlane::Error err = tor.Run([](Controller& c, auto& out) -> network::Task<quorlane::Error> {
        out = co_await c.GetInfo("net/listeners/socks");
        co_return out ? quorlane::Error{} : out.error();
      }(tor, listeners)))
    return err;
  if (listeners->size() != 1 || listeners->front().first != "net/listeners/socks")
    return quorlane::Error::New("get socks proxy address");
  const std::string& value = listeners->front().second;
  logger_->Trace("obtained tor socks5 address ", value);
  auto socks_address = network::Socksaddr::Parse(value);
  // A host name is refused like a text that does not parse: the address must be an IP.
  if (!socks_address || !socks_address->IsIP()) return quorlane::Error::New("parse socks address " + Escape(value));
  // Made last, so that each earlier return leaves `socks_` null and DialContext keeps answering
  // that the outbound is not started.
  socks_ = std::make_unique<socks::Client>(std::make_shared<LoopbackDialer>(), *socks_address, socks::Version::k5, "",
                                           "");
  return {};
}

// Maps tor's severities to the logger's: NOTICE becomes info, while INFO and DEBUG both become
// trace. Replies that are not log events are dropped.
void Outbound::LogEvent(const Reply& reply) {
  auto event = ParseLogEvent(reply);
  if (!event) return;
  std::string message = TorLowerCase(event->message);
  if (event->severity == "ERR") {
    logger_->Error(message);
  } else if (event->severity == "WARN") {
    logger_->Warn(message);
  } else if (event->severity == "NOTICE") {
    // The words searched for are lower case because the message has been lowered above;
    // "DisableNetwork" as tor spells it would not be found.
    if (message.find("disablenetwork") != std::string::npos || message.find("socks listener") != std::string::npos)
      logger_->Trace(message);
    else
      logger_->Info(message);
  } else if (event->severity == "INFO" || event->severity == "DEBUG") {
    logger_->Trace(message);
  }
}

// Closes both parts even if the first fails, and the controller's error wins over the proxy's. A
// second call finds `instance_` empty and skips it; before any start, the proxy has no acceptor to
// close.
quorlane::Error Outbound::Close() {
  quorlane::Error err = proxy_->Close();
  if (instance_) {
    if (quorlane::Error e = instance_->Close()) err = e;
    instance_.reset();
  }
  return err;
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  logger_->InfoContext(child, "outbound connection to ", Escape(destination.String()));
  if (!socks_) co_return quorlane::Error::New("tor outbound is not started");
  co_return co_await socks_->DialContext(std::move(child), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context, network::Socksaddr) {
  // The constructor announces "tcp" alone, so packets have no path through this outbound.
  co_return network::ErrInvalidArgument();
}

// Prepares the file system but starts no process: the data directory and an empty torrc are made
// here, and tor is launched later by Start.
Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::TorOutboundOptions options) {
  namespace fs = std::filesystem;
  StartConfig start;
  start.data_directory = ExpandEnv(options.data_directory);
  start.temp_data_dir_base = fs::temp_directory_path().string();
  start.extra_args = options.extra_args;
  if (!options.data_directory.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(start.data_directory, ec);
    // Normalising works on the text alone, without following links: "/a/./b/../tor" becomes
    // "/a/tor". If no absolute path can be had, the expanded one stays.
    if (!ec) start.data_directory = absolute.lexically_normal().string();
    auto has = [&](const std::string& flag) {
      return std::find(start.extra_args.begin(), start.extra_args.end(), flag) != start.extra_args.end();
    };
    fs::path geoip = fs::path(start.data_directory) / "geoip";
    fs::path geoip6 = fs::path(start.data_directory) / "geoip6";
    // A geoip file found in the data directory is passed as two arguments, flag and path, unless
    // the user already gave that flag. With `ec`, a failed lookup counts as absent instead of
    // throwing.
    if (fs::exists(geoip, ec) && !has("--GeoIPFile")) start.extra_args.insert(start.extra_args.end(), {"--GeoIPFile", geoip.string()});
    if (fs::exists(geoip6, ec) && !has("--GeoIPv6File"))
      start.extra_args.insert(start.extra_args.end(), {"--GeoIPv6File", geoip6.string()});
  }
  if (!options.executable_path.empty()) start.executable_path = options.executable_path;
  if (!start.data_directory.empty()) {
    std::string torrc = start.data_directory + "/torrc";
    std::error_code ec;
    if (!fs::exists(start.data_directory, ec)) {
      fs::create_directories(start.data_directory, ec);
      if (ec) return quorlane::Error::New("mkdir " + start.data_directory + ": " + ec.message());
      // Set separately because the umask applies when directories are created. Only the last
      // directory of the path gets this mode, and a failure is not reported.
      fs::permissions(start.data_directory, fs::perms(0755), ec);
    }
    if (!fs::is_regular_file(torrc, ec)) {
      // Reached only when no regular file is there, so an existing torrc keeps its content.
      // O_NOFOLLOW makes the open fail on a dangling symbolic link instead of creating its target.
      int fd = ::open(torrc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return SysError("open " + torrc, errno);
      ::close(fd);
    }
    start.torrc_file = torrc;
  }
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, dialer::NewWithOptions(ctx, options, false));
  std::vector<std::string> dependencies;
  // The upstream dialer leads through the outbound named as detour, so that one is declared as a
  // dependency.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  auto proxy = std::make_shared<ProxyListener>(ctx, logger, std::move(dialer));
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(ctx, std::move(logger), tag,
                                                                       std::move(dependencies), std::move(proxy),
                                                                       std::move(start), std::move(options.torrc)));
}

}  // namespace quorlane::tor
