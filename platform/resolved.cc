#include "platform/resolved.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/systemd.h"

namespace corvane::platform {
namespace {

using quorlane::Error;
using quorlane::Result;

constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
// A resolver that does not answer must not hold up the adapter for long.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// resolved learns of a new link from rtnetlink, so a call right after the
// link appeared may come first: it is retried for this long.
constexpr auto kNewLinkWait = std::chrono::seconds(1);
constexpr auto kNewLinkRetry = std::chrono::milliseconds(50);

struct Bus {
  ~Bus() { sd.sd_bus_flush_close_unref(bus); }
  const Systemd& sd;
  sd_bus* bus = nullptr;
};

struct Call {
  ~Call() {
    sd.sd_bus_message_unref(message);
    sd.sd_bus_error_free(&error);
  }
  const Systemd& sd;
  sd_bus_message* message = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
};

// Calls `method` of resolve1's manager with the arguments `append` puts in;
// with `own_namespace` only when resolved shares our network namespace.
template <typename Append>
Result<ResolvedOutcome> CallManager(const char* method, bool own_namespace, Append append) {
  // No system bus (or no library to reach one): nothing can run resolved
  // here.
  const Systemd* sd = SystemBusMayExist() ? LoadSystemd() : nullptr;
  if (!sd) return ResolvedOutcome::kNotRunning;
  Bus bus{*sd};
  if (sd->sd_bus_open_system(&bus.bus) < 0) return ResolvedOutcome::kNotRunning;
  if (own_namespace) {
    sd_bus_creds* creds = nullptr;
    // Nobody owns the name: resolved does not run.
    if (sd->sd_bus_get_name_creds(bus.bus, kResolve, SD_BUS_CREDS_PID, &creds) < 0) return ResolvedOutcome::kNotRunning;
    pid_t pid = 0;
    const bool known = sd->sd_bus_creds_get_pid(creds, &pid) >= 0;
    sd->sd_bus_creds_unref(creds);
    if (!known || !SameNetworkNamespace(pid)) return ResolvedOutcome::kOtherNamespace;
  }
  Call call{*sd};
  int r = sd->sd_bus_message_new_method_call(bus.bus, &call.message, kResolve, kResolvePath, kResolveManager, method);
  // Never start resolved for our sake: an inactive resolver stays so.
  if (r >= 0) r = sd->sd_bus_message_set_auto_start(call.message, 0);
  if (r >= 0) r = append(*sd, call.message);
  if (r < 0) return quorlane::SysError(std::string("build ") + method + " call", -r);
  r = sd->sd_bus_call(bus.bus, call.message, kCallTimeoutUsec, &call.error, nullptr);
  if (r >= 0) return ResolvedOutcome::kDone;
  if (sd->sd_bus_error_has_name(&call.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      sd->sd_bus_error_has_name(&call.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
    return ResolvedOutcome::kNotRunning;
  if (sd->sd_bus_error_has_name(&call.error, kNoSuchLink)) return ResolvedOutcome::kUnknownLink;
  const char* text = call.error.message ? call.error.message : std::strerror(-r);
  return Error::New(std::string(method) + ": " + text);
}

}  // namespace

bool SameNetworkNamespace(pid_t pid) {
  struct stat ours {}, theirs {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  if (::stat("/proc/self/ns/net", &ours) != 0 || ::stat(path.c_str(), &theirs) != 0) return false;
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

Result<ResolvedOutcome> SetLinkDNS(int ifindex, const std::vector<boost::asio::ip::address>& servers) {
  auto append = [&](const Systemd& sd, sd_bus_message* m) {
    int r = sd.sd_bus_message_append(m, "i", ifindex);
    if (r >= 0) r = sd.sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& server : servers) {
      if (r < 0) break;
      r = sd.sd_bus_message_open_container(m, 'r', "iay");
      if (server.is_v4()) {
        const auto bytes = server.to_v4().to_bytes();
        if (r >= 0) r = sd.sd_bus_message_append(m, "i", AF_INET);
        if (r >= 0) r = sd.sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      } else {
        const auto bytes = server.to_v6().to_bytes();
        if (r >= 0) r = sd.sd_bus_message_append(m, "i", AF_INET6);
        if (r >= 0) r = sd.sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      }
      if (r >= 0) r = sd.sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd.sd_bus_message_close_container(m);
    return r;
  };
  const auto deadline = std::chrono::steady_clock::now() + kNewLinkWait;
  for (;;) {
    auto outcome = CallManager("SetLinkDNS", true, append);
    // A link resolved has not seen holds no servers to clear.
    if (!outcome || *outcome != ResolvedOutcome::kUnknownLink || servers.empty() ||
        std::chrono::steady_clock::now() >= deadline)
      return outcome;
    std::this_thread::sleep_for(kNewLinkRetry);
  }
}

Result<ResolvedOutcome> FlushDNSCaches() {
  // The caches are the whole resolver's, whatever its namespace.
  return CallManager("FlushCaches", false, [](const Systemd&, sd_bus_message*) { return 0; });
}

}  // namespace corvane::platform
