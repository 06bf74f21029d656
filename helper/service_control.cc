// The operations the desktop application asks for over the control pipe:
// each checks its request, changes the stored state and drives the core.
#include "helper/control_error.h"
#include "helper/gateway.h"
#include "helper/latency.h"
#include "helper/log.h"
#include "helper/remote.h"
#include "helper/service.h"
#include "helper/text_format.h"

namespace corvane {

using quorlane::Error;
using quorlane::Result;

namespace {

// Carries no refusal kind, so a failed save counts as an internal failure and not as a refused
// request.
Error PersistFailed(const Error& e) { return quorlane::Wrap("persist state", e); }

}  // namespace

// The checks run before the lock is taken, so a rejected update leaves the stored state, the
// watches and the core as they were. The change is then saved under state_mu_, and the core is
// driven only after that lock is released, because StartCore and RebuildIfRunning take core_mu_,
// which comes first in the lock order.
Error Service::SetGateways(GatewayUpdate update) {
  if (Error e = ValidateGateways(update.gateways)) return Refused(Refusal::kInvalidArgument, e);
  if (Error e = ValidateRemote(update.remote ? &*update.remote : nullptr)) return Refused(Refusal::kInvalidArgument, e);
  // A selection sent along must name an entry of the list in the same update; the stored list does
  // not count.
  if (!update.selected.empty() && FindSelected(update.gateways, update.selected) < 0)
    return Refused(Refusal::kInvalidArgument,
                   "selected tag " + Quoted(update.selected) + " is not in the gateway list");

  {
    std::lock_guard lock(state_mu_);
    // `stored` refers to state_ itself and shows the old values until the commit below. The
    // comparisons that set `changed` and `selection` depend on that.
    const State& stored = state_;
    State next = stored;
    // Length, then every field of every position.
    bool changed = stored.gateways != update.gateways;
    next.gateways = std::move(update.gateways);
    if (update.remote) {
      // A different remote forces a rebuild only if the old or the new one has routing parts. Both
      // sides are tested because dropping the parts must reach the core too.
      if (stored.remote != update.remote &&
          ((stored.remote && HasRoutingParts(*stored.remote)) || HasRoutingParts(*update.remote)))
        changed = true;
      next.remote = std::move(update.remote);
    }
    if (!update.selected.empty()) next.selected = update.selected;
    if (!next.selected.empty()) {
      // A kept selection is looked up again in the new list. If "b" was stored and the list now
      // holds only "a", it becomes empty, and that difference from the stored value sets
      // `selection` below.
      int at = FindSelected(next.gateways, next.selected);
      next.selected = at < 0 ? "" : EffectiveName(next.gateways[static_cast<size_t>(at)]);
    }
    // A selection asked for, or one that the list change moved, is what
    // the running core's group must use.
    bool selection = !update.selected.empty() || next.selected != stored.selected;
    if (Error e = CommitStateLocked(std::move(next), changed, selection)) return PersistFailed(e);
    // Read from state_ after the commit, since `update.remote` and `next` have been moved from by
    // now. A failed save returns earlier, so the watches keep their former settings.
    const RemoteConfig* r = state_.remote ? &*state_.remote : nullptr;
    refusals_.Configure(r);
    unreachable_.Configure(r);
  }
  if (update.connect) return StartCore();
  return quorlane::Wrap("rebuild after a gateway change",
                        RebuildIfRunning("gateway list changed while connected; rebuilding the core"));
}

Error Service::StartCoreOnRequest() { return Refused(Refusal::kFailedPrecondition, StartCore()); }

Error Service::ForgetSubscription() {
  // The running core's group keeps its own record of the choice; it is
  // dropped with the subscription.
  ForgetSelection();
  // A core that fails to stop ends the operation here, with the stored gateways still in place.
  if (Error e = StopCore()) return quorlane::Wrap("stop the core", e);
  Error saved = UpdateState(
      [](State& next) {
        // The mode, the remote settings and the other fields carry over from the copy.
        next.gateways.clear();
        next.selected.clear();
        next.auto_connect = false;
      },
      true, true);
  if (saved) return PersistFailed(saved);
  Logf("subscription forgotten: core stopped, gateways cleared, auto-connect off");
  return {};
}

ControlSettings Service::Settings() {
  ControlSettings out;
  {
    std::lock_guard lock(state_mu_);
    out.auto_connect = state_.auto_connect;
    out.selected = state_.selected;
    out.mode = EffectiveModeLocked();
    out.tun_available = !opts_.template_tun_path.empty();
    for (const auto& g : state_.gateways) out.gateway_tags.push_back(g.tag);
    out.remote_rejected = remote_rejected_;
  }
  // Asked after state_mu_ is released, so the answer may be newer than the values copied above.
  // With the core stopped, the two watch fields keep their defaults.
  out.core_running = CoreRunning(*started_);
  if (out.core_running) {
    auto now = WatchClock::now();
    out.gateway_refused = refusals_.Refused(now);
    out.gateway_unreachable = unreachable_.Unreachable(now);
  }
  return out;
}

Error Service::SetAutoConnect(bool enabled) {
  // No rebuild is flagged, and the core is neither started nor stopped.
  if (Error e = UpdateState([&](State& next) { next.auto_connect = enabled; })) return PersistFailed(e);
  Logf("auto-connect set to {}", enabled);
  return {};
}

Error Service::SetMode(const std::string& mode, bool connect) {
  if (mode != "proxy" && mode != "tun")
    return Refused(Refusal::kInvalidArgument,
                   "mode must be " + Quoted("proxy") + " or " + Quoted("tun") + ", got " + Quoted(mode));
  // A mode whose template cannot be had is refused before it is stored.
  if (auto t = TemplateFor(mode); !t.ok()) return Refused(Refusal::kFailedPrecondition, t.error());
  // Flagged for a rebuild even when the mode equals the stored one. If the start below fails, the
  // new mode stays saved.
  if (Error e = UpdateState([&](State& next) { next.mode = mode; }, true)) return PersistFailed(e);
  Logf("mode set to {}", mode);
  return StartCoreIf(connect);
}

Result<std::vector<GatewayLatency>> Service::MeasureLatency(const quorlane::Context& ctx) {
  // Held until return, so a second request is refused at once instead of waiting.
  std::unique_lock busy(latency_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return Refused(Refusal::kUnavailable, "a latency measurement is already running");
  // Each address once, with the tags that name it in stored order.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_address;
  {
    std::lock_guard lock(state_mu_);
    for (const auto& gateway : state_.gateways) {
      auto it = std::find_if(by_address.begin(), by_address.end(),
                             [&](const auto& entry) { return entry.first == gateway.address; });
      // The insert may move the vector's storage, so `it` is taken from its result. Gateways "a"
      // and "b" on one address share an entry, which gives one ping and two results.
      if (it == by_address.end()) it = by_address.insert(by_address.end(), {gateway.address, {}});
      it->second.push_back(gateway.tag);
    }
  }
  std::vector<GatewayLatency> out;
  if (by_address.empty()) return out;
  std::vector<std::string> addresses;
  for (const auto& entry : by_address) addresses.push_back(entry.first);
  auto system = SystemLatency();
  // Runs on the copied addresses without state_mu_, so a slow ping does not hold up other
  // operations.
  auto table = PingGateways(ctx, addresses, *system);
  if (!table) return Refused(Refusal::kUnavailable, table.error().Text());
  for (const auto& [address, tags] : by_address) {
    auto it = table->find(address);
    // An address that did not answer is left out of the result; it is not an error.
    if (it == table->end()) continue;
    // The cast truncates: 12.7 ms is reported as 12, and anything below 1 ms as 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second).count();
    for (const auto& tag : tags) out.push_back(GatewayLatency{tag, static_cast<uint32_t>(ms)});
  }
  return out;
}

Error Service::Uninstall() {
  return Refused(Refusal::kUnimplemented, "uninstall from Settings \u2192 Apps on this platform");
}

}  // namespace corvane
