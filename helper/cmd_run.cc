// "corvane-helper run": parse the flags, secure the work directory, set up
// the log, then hand the settings to the service host.
#include "helper/commands.h"
#include "helper/files.h"
#include "helper/flags.h"
#include "helper/log.h"
#include "helper/log_file.h"
#include "helper/service_host.h"
#include "helper/version.h"
#include "platform/power.h"
#include "platform/system_proxy.h"
#include "platform/wifi.h"
#include "platform/work_directory.h"

namespace corvane {

using quorlane::Error;

Error CmdRun(const std::vector<std::string>& args) {
  FlagSet fs("run");
  std::string* config = fs.String("config", "", "path to the proxy-mode config template; empty disables proxy mode");
  std::string* config_tun =
      fs.String("config-tun", "", "path to the TUN-mode config template; empty disables TUN mode");
  std::string* geo_dir = fs.String("geo-dir", "", "directory holding the geo rule sets (default <work-dir>/geo)");
  std::string* proxy_tag =
      fs.String("proxy-tag", "proxy", "tag of the template outbound to expand into the gateway selector");
  bool* static_config =
      fs.Bool("static", false, "run -config as a complete config and ignore stored gateways (for testing)");
  std::string* socket = fs.String("socket", kDefaultSocket, "unix socket to serve the control API on");
  std::string* work_dir = fs.String("work-dir", kDefaultWorkDir, "working directory for cache/state files");
  int64_t* socket_uid =
      fs.Int64("socket-uid", -1, "uid to chown the control socket to (-1 = auto-detect the console user)");
  bool* debug = fs.Bool("debug", false, "enable debug logging");
  bool* watch_app = fs.Bool("watch-app", false,
                            "remove Corvane once the app has left /Applications (macOS; set by the LaunchDaemon only)");
  QL_RETURN_IF_ERROR(fs.Parse(args));

  // The core's system proxy, Wi-Fi monitor and power listener are this
  // system's.
  platform::InstallSystemProxy();
  platform::InstallWIFIMonitor();
  platform::InstallPowerListener();

  // The work directory is made absolute before anything uses it, so the log
  // file and the state file always lie in the same directory.
  QL_ASSIGN_OR_RETURN(std::string work, AbsolutePath(*work_dir));

  auto secured = ::platform::SecureWorkDirectory(work);
  SetupLogging(work, RunningAsService());
  if (secured.ok())
    for (const auto& warning : *secured) Logf("work dir ACL: {}", warning);
  if (!secured.ok()) return quorlane::Wrap("restrict " + work, secured.error());

  if (config->empty() && (config_tun->empty() || *static_config)) {
    fs.PrintUsage();
    return Error::New("-config is required unless -config-tun is given (and -static always needs -config)");
  }

  ServiceOptions opts;
  if (!config->empty()) {
    QL_ASSIGN_OR_RETURN(opts.template_path, AbsolutePath(*config));
  }
  if (!config_tun->empty()) {
    QL_ASSIGN_OR_RETURN(opts.template_tun_path, AbsolutePath(*config_tun));
  }
  opts.socket_path = *socket;
  opts.work_dir = work;
  opts.geo_dir = *geo_dir;
  opts.socket_uid = *socket_uid;
  opts.proxy_tag = *proxy_tag;
  opts.watch_app = *watch_app;
  opts.static_config = *static_config;
  opts.debug = *debug;
  return RunService(opts);
}

}  // namespace corvane
