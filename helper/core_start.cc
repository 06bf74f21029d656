// Starting, rebuilding and stopping the core through the wrapper, and the
// platform handler the wrapper calls back.
#include "core/experimental/clashapi/errors.h"
#include "core/transport/listener/errors.h"
#include "helper/files.h"
#include "helper/gateway.h"
#include "helper/log.h"
#include "helper/proxy_port.h"
#include "helper/render.h"
#include "helper/service.h"
#include "platform/system_proxy.h"

namespace corvane {

using quorlane::Error;

namespace {

// Every attempt at setting DNS servers fails with this text, so in practice it only reaches the
// log line of ReleaseDNS.
constexpr const char* kNoSystemDNS = "system proxy is not supported on windows; the client runs TUN only";

Error SetSystemDNSHook(const std::map<std::string, std::vector<std::string>>&) { return Error::New(kNoSystemDNS); }

// Tells whether a second start without the additions would use a different document at all. A
// patch made only of blanks, tabs or line breaks counts as no patch.
bool HasRemoteParts(const std::vector<GatewaySpec>& gateways, const RemoteConfig* remote) {
  for (const auto& g : gateways)
    if (g.outbound_patch.find_first_not_of(" \t\r\n") != std::string::npos) return true;
  return remote && HasRoutingParts(*remote);
}

// Works on its own copy, so the caller's list keeps its patches. Only the patch text is dropped;
// the gateways themselves stay in the fallback config.
std::vector<GatewaySpec> WithoutPatches(std::vector<GatewaySpec> gateways) {
  for (auto& g : gateways) g.outbound_patch.clear();
  return gateways;
}

// A start that failed on this machine (a port that cannot be bound) says
// nothing about the subscription's additions: it is neither retried
// without them nor reported as their refusal.
bool LocalStartFailure(const Error& err) {
  return err.Is(quorlane::listener::ErrBind()) || err.Is(quorlane::clashapi::ErrListen());
}

}  // namespace

// The stored mode matters only when both templates are configured; with one, that template
// decides. A stored value other than "proxy", the empty one included, means "tun". The caller
// holds state_mu_.
std::string Service::EffectiveModeLocked() const {
  if (opts_.template_path.empty()) return "tun";
  if (opts_.template_tun_path.empty()) return "proxy";
  return state_.mode == "proxy" ? "proxy" : "tun";
}

// For callers that do not hold state_mu_; StartCoreWith reads the mode under its own lock and uses
// the Locked form.
std::string Service::EffectiveMode() {
  std::lock_guard lock(state_mu_);
  return EffectiveModeLocked();
}

// Any mode other than "tun" is treated as proxy. An unset path becomes an error here, before
// anything is read or started.
quorlane::Result<std::string> Service::TemplateFor(const std::string& mode) const {
  if (mode == "tun") {
    if (opts_.template_tun_path.empty())
      return Error::New("tun mode is unavailable: the helper was started without -config-tun");
    return opts_.template_tun_path;
  }
  if (opts_.template_path.empty())
    return Error::New("proxy mode is unavailable: the helper was started without -config");
  return opts_.template_path;
}

// core_mu_ is held for the whole start, so starts, stops and reloads run one after another. It is
// taken before state_mu_, and that order must hold everywhere to avoid a deadlock.
Error Service::StartCore() {
  std::lock_guard core(core_mu_);
  return StartCoreLocked();
}

// Without connect, a stopped core stays stopped and the call still succeeds. The check and the
// start share one lock, so no stop can slip in between them.
Error Service::StartCoreIf(bool connect) {
  std::lock_guard core(core_mu_);
  if (!connect && !CoreRunning(*started_)) return {};
  return StartCoreLocked();
}

// Compares the generation the core was built from with the stored one. With both at 7 only the
// selection is applied, and connections need no restart; with the core at 6 and the state at 7 the
// core is rebuilt.
Error Service::RebuildIfRunning(const char* announce) {
  std::lock_guard core(core_mu_);
  if (!CoreRunning(*started_)) return {};
  bool current;
  {
    std::lock_guard lock(state_mu_);
    // A start that ran while this caller waited for the lock was built
    // from what it stored.
    current = core_generation_ == state_generation_;
  }
  if (current) {
    FollowSelectionLocked();
    return {};
  }
  Logf("{}", announce);
  return StartCoreLocked();
}

void Service::ForgetSelection() {
  std::lock_guard core(core_mu_);
  if (!opts_.static_config && CoreRunning(*started_)) started_->ForgetSelection(opts_.proxy_tag);
}

// Needs core_mu_ held and state_mu_ free, since it takes the latter itself and releases it before
// calling the core. A selection that matches no gateway falls back to the first one, hence the
// check for an empty list.
void Service::FollowSelectionLocked() {
  if (opts_.static_config || !CoreRunning(*started_)) return;
  std::string name;
  {
    std::lock_guard lock(state_mu_);
    if (!selection_changed_ || state_.gateways.empty()) return;
    int at = FindSelected(state_.gateways, state_.selected);
    name = EffectiveName(state_.gateways[at < 0 ? 0 : static_cast<size_t>(at)]);
  }
  // The core's group restores the choice it stored itself before the
  // configured default; selecting stores the helper's choice in its place.
  if (started_->SelectOutbound(opts_.proxy_tag, name)) return;
  std::lock_guard lock(state_mu_);
  selection_changed_ = false;
}

Error Service::StartCoreLocked() {
  std::vector<GatewaySpec> gateways;
  std::optional<RemoteConfig> remote;
  uint64_t generation;
  {
    // The generation is copied together with the data it describes. If the state moves from 5 to 6
    // while the core starts, core_generation_ becomes 5 and the next RebuildIfRunning sees the
    // difference.
    std::lock_guard lock(state_mu_);
    gateways = state_.gateways;
    remote = state_.remote;
    generation = state_generation_;
  }
  // Both attempts keep the port of the core that runs now: the first one
  // closes it, and the second must not take its port for one held by
  // another program.
  int running_port = CoreRunning(*started_) ? handler_.Port() : 0;
  const RemoteConfig* r = remote ? &*remote : nullptr;
  Error first = StartCoreWith(gateways, r, running_port);
  if (!first) {
    std::lock_guard lock(state_mu_);
    remote_rejected_.clear();
    core_generation_ = generation;
  } else {
    // With nothing to leave out, a retry would render the same input again, so the first error is
    // final.
    if (!HasRemoteParts(gateways, r) || LocalStartFailure(first)) return first;
    Logf("core refused the config with the API's additions ({}); starting from the template alone", first.Text());
    if (Error second = StartCoreWith(WithoutPatches(gateways), nullptr, running_port)) return second;
    std::lock_guard lock(state_mu_);
    // The start succeeded, but the reason for dropping the additions is kept until a later start
    // gets through with them.
    remote_rejected_ = first.Text();
    core_generation_ = generation;
  }
  FollowSelectionLocked();
  return {};
}

// Reading, rendering, the address check and the port choice all come before StartOrReloadService,
// so a failure in any of them leaves a running core untouched. The caller holds core_mu_;
// state_mu_ is held only for short copies.
Error Service::StartCoreWith(const std::vector<GatewaySpec>& gateways, const RemoteConfig* remote, int running_port) {
  std::string mode, selection;
  bool tun_active;
  {
    std::lock_guard lock(state_mu_);
    mode = EffectiveModeLocked();
    selection = state_.selected;
    tun_active = tun_active_;
  }
  std::string path;
  // A static config is used whole after expansion: the mode, the gateways and the port choice do
  // not alter it.
  if (opts_.static_config) {
    path = opts_.template_path;
  } else {
    QL_ASSIGN_OR_RETURN(path, TemplateFor(mode));
  }
  auto text = ReadFile(path);
  if (!text.ok()) return quorlane::Wrap("read template", text.error());
  std::string expanded = ExpandTemplate(*text, opts_.work_dir, GeoDirFor(opts_.work_dir, opts_.geo_dir));

  std::string document, description;
  if (opts_.static_config) {
    document = expanded;
    description = path;
  } else {
    if (gateways.empty()) return Error::New("no gateways stored; the GUI must call SetGateways first");
    auto rendered = RenderConfig(expanded, gateways, selection, remote, opts_.proxy_tag);
    if (!rendered.ok()) return quorlane::Wrap("render config", rendered.error());
    document = std::move(*rendered);
    description = fmt::format("{} ({} mode) + {} gateways", path, mode, gateways.size());
  }

  std::vector<std::string> tun = TunAddressesFromConfig(document);
  // While this helper's own TUN is up, its interface holds the address, and the check would refuse
  // every reload. A check that itself fails is only logged and does not block the start.
  if (!tun.empty() && !tun_active) {
    auto holder = InterfaceHoldingAddress(tun);
    if (!holder.ok()) {
      Logf("could not check whether {} is already taken: {}", tun[0], holder.error().Text());
    } else if (!holder->empty()) {
      return Error::New(
          fmt::format("refusing to start TUN: interface {} already holds {}. Release that interface, or change the tun "
                      "address in {}",
                      *holder, tun[0], path));
    }
  }

  int template_port = ProxyPortFromConfig(document);
  int chosen = template_port;
  if (!opts_.static_config) {
    auto choice = ChooseProxyPort(document, running_port);
    if (!choice.ok()) return quorlane::Wrap("choose the proxy port", choice.error());
    document = std::move(choice->document);
    chosen = choice->port;
    // A template port of 2080 with 2081 chosen is logged on the first start. On a reload with
    // running_port 2081 the same choice is no news and stays silent.
    if (chosen != template_port && chosen != running_port)
      Logf("proxy port {} is taken by another program; listening on {} instead", template_port, chosen);
  }

  // Reset ahead of the start, so that nothing recorded while the new core comes up is lost.
  refusals_.Reset();
  unreachable_.Reset();
  if (Error e = started_->StartOrReloadService(document)) return quorlane::Wrap("start core", e);
  {
    std::lock_guard lock(state_mu_);
    tun_active_ = !tun.empty();
  }
  // Must precede the system proxy step below, because SetSystemProxyEnabled takes its port from
  // here.
  handler_.SetProxyPort(chosen);
  Logf("core running from {}", description);

  // Only proxy mode with a rendered config wants the system proxy. A failure to switch it is
  // logged, and the start still counts as successful.
  bool want = mode == "proxy" && !opts_.static_config;
  if (handler_.DirtySystemProxy() != want)
    if (Error e = handler_.SetSystemProxyEnabled(want)) Logf("set system proxy to {}: {}", want, e.Text());
  ReleaseDNS();
  return {};
}

// The system proxy is taken back before the core closes, so that applications are not left
// pointing at a port nobody serves. Failing to do so does not prevent the stop.
Error Service::StopCore() {
  std::lock_guard core(core_mu_);
  if (handler_.DirtySystemProxy())
    if (Error e = handler_.SetSystemProxyEnabled(false)) Logf("disable system proxy: {}", e.Text());
  ReleaseDNS();
  // An idle core matches neither branch, because CloseService refuses while IDLE; stopping twice
  // therefore succeeds.
  if (CoreRunning(*started_)) {
    QL_RETURN_IF_ERROR(started_->CloseService());
    Logf("core stopped");
  } else if (started_->Status() == CoreStatus::kFatal) {
    // A failed start left a dead instance: dropping it brings the wrapper
    // back to IDLE, and there was nothing running to stop.
    QL_RETURN_IF_ERROR(started_->CloseService());
  }
  std::lock_guard lock(state_mu_);
  tun_active_ = false;
  return {};
}

Error Service::Reload() {
  std::lock_guard core(core_mu_);
  if (CoreRunning(*started_)) return StartCoreLocked();
  Logf("reload requested while the core is stopped; ignoring");
  return {};
}

// The hook runs without state_mu_, on a copy of the saved servers. With nothing saved, no hook is
// called and no state is written.
void Service::ReleaseDNS() {
  std::map<std::string, std::vector<std::string>> saved;
  {
    std::lock_guard lock(state_mu_);
    saved = state_.saved_dns;
  }
  if (saved.empty()) return;
  if (Error e = SetSystemDNSHook(saved)) Logf("restore DNS servers: {}", e.Text());
  std::lock_guard lock(state_mu_);
  // Copied afresh under the lock, since other fields may have changed while the hook ran.
  State next = state_;
  next.saved_dns.clear();
  if (Error e = CommitStateLocked(std::move(next))) Logf("persist DNS servers: {}", e.Text());
}

// Both callbacks lock core_mu_ through the service, so they must not arrive on the thread that is
// inside StartOrReloadService or CloseService on its behalf.
Error ServicePlatformHandler::ServiceReload() { return svc_->Reload(); }
Error ServicePlatformHandler::ServiceStop() { return svc_->StopCore(); }

ServicePlatformHandler::ServicePlatformHandler(Service* svc) : svc_(svc) {}
ServicePlatformHandler::~ServicePlatformHandler() = default;

// The session's system proxy pointed at the local proxy port, or put back.
// Disabling puts back what this run's enable found; with nothing enabled
// by this run there is nothing to put back.
Error ServicePlatformHandler::SetSystemProxyHook(bool enabled, int port) {
  std::lock_guard lock(proxy_mu_);
  if (enabled) {
    auto proxy = std::make_unique<platform::SystemProxy>("127.0.0.1", static_cast<uint16_t>(port), true);
    // The earlier proxy is disabled first, so that the new one finds the user's settings and not
    // this helper's when it is enabled. The new object is kept only once Enable succeeded.
    if (system_proxy_ && system_proxy_->IsEnabled()) QL_RETURN_IF_ERROR(system_proxy_->Disable());
    QL_RETURN_IF_ERROR(proxy->Enable());
    system_proxy_ = std::move(proxy);
    return {};
  }
  // If Disable fails the object is kept, and a later call can try again.
  if (system_proxy_) QL_RETURN_IF_ERROR(system_proxy_->Disable());
  system_proxy_.reset();
  return {};
}

// The flag changes only after the hook succeeded, so DirtySystemProxy keeps reporting the last
// state actually reached. Port 0 stands for a config without a local proxy.
Error ServicePlatformHandler::SetSystemProxyEnabled(bool enabled) {
  if (enabled) {
    int port = Port();
    if (port == 0) return Error::New("config has no local proxy inbound to point the system proxy at");
    QL_RETURN_IF_ERROR(SetSystemProxyHook(true, port));
    SetProxySet(true);
    return {};
  }
  QL_RETURN_IF_ERROR(SetSystemProxyHook(false, 0));
  SetProxySet(false);
  return {};
}

// Enabled only while this run's system proxy is on.
SystemProxyStatus ServicePlatformHandler::GetSystemProxyStatus() { return {Port() != 0, DirtySystemProxy()}; }

void ServicePlatformHandler::WriteDebugMessage(const std::string& text) { LogLine(text); }

// mu_ is released before the call into the service, so RecordProxyLeftOn runs without it.
void ServicePlatformHandler::SetProxySet(bool set) {
  {
    std::lock_guard lock(mu_);
    proxy_set_ = set;
  }
  svc_->RecordProxyLeftOn(set);
}

// StopCore does not reset this value, which is why StartCoreLocked asks for the port only while
// the core runs.
void ServicePlatformHandler::SetProxyPort(int port) {
  std::lock_guard lock(mu_);
  proxy_port_ = port;
}

int ServicePlatformHandler::Port() {
  std::lock_guard lock(mu_);
  return proxy_port_;
}

bool ServicePlatformHandler::DirtySystemProxy() {
  std::lock_guard lock(mu_);
  return proxy_set_;
}

}  // namespace corvane
