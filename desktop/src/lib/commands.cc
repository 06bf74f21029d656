/*
 * Binds the page's command names to the code that carries them out. Dispatch commands run inside
 * Bridge::Handle and answer there; the helper and service groups go through AddTask, which runs
 * the body on the task runner and settles the reply from its Result. An error returned by a body
 * therefore reaches the page as a rejection. The lambdas hold references to the services, so those
 * must outlive the bridge and any task still running.
 */
#include "desktop/src/lib/commands.h"

#include <chrono>
#include <thread>

#include "desktop/src/account/account.h"
#include "desktop/src/account/api_request.h"
#include "desktop/src/account/invite.h"
#include "desktop/src/api/client_config_fetch.h"
#include "desktop/src/lib/helper_calls.h"
#include "desktop/src/lib/native_texts.h"
#include "desktop/src/lib/sign_out.h"
#include "desktop/src/lib/status_view.h"
#include "desktop/src/lib/support.h"
#include "desktop/src/lib/support_address.h"
#include "desktop/src/update/update_flow.h"
#include "platform/desktop/helper_pipe.h"
#include "platform/desktop/os_locales.h"

namespace tamrik {
namespace {

// Time left for the uninstall reply to reach the page before the exit is requested.
constexpr auto kExitAfterUninstall = std::chrono::milliseconds(150);

void Answer(Invocation& call, const quorlane::Result<Json>& result) {
  if (result.ok()) {
    call.reply->Resolve(*result);
  } else {
    call.reply->Reject(result.error().Text());
  }
}

// Registers `name` as a task command: the task gets the call whole.
void AddTask(Bridge& bridge, TaskRunner& tasks, std::string name,
             std::function<quorlane::Result<Json>(const Invocation&)> body) {
  // The handler keeps body for later calls, and each task gets copies of both call and body,
  // because the Invocation passed in is a local of Bridge::Handle and may be gone when the task
  // runs. The copies share one Reply, so a task dropped without running still rejects its call.
  bridge.AddCommand(std::move(name), [&tasks, body = std::move(body)](Invocation& call) {
    tasks.Spawn([call = call, body]() mutable { Answer(call, body(call)); });
  });
}

void RegisterDispatchCommands(Bridge& bridge, CommandServices& s) {
  // The lambdas capture these references, which bind to the service objects and not to the locals,
  // so they stay valid after this function returns.
  Tray& tray = s.tray;
  AppHandle& app = s.app;
  bridge.AddCommand("set_language", [&tray](Invocation& call) {
    auto lang = ArgString(call, "lang");
    if (!lang.ok()) return call.reply->Reject(lang.error().Text());
    SetUiLanguage(*lang);
    // RelabelForLanguage is given no language, so SetUiLanguage has to come first.
    tray.RelabelForLanguage();
    call.reply->Resolve(nullptr);
  });
  bridge.AddCommand("system_locales", [](Invocation& call) {
    Json list = Json::array();
    for (const std::string& name : OsLocales()) list.push_back(name);
    call.reply->Resolve(list);
  });
  bridge.AddCommand("platform", [](Invocation& call) { call.reply->Resolve("windows"); });
  bridge.AddCommand("install_location", [](Invocation& call) {
    Json location = Json::object();
    // This value is a constant; only helperInstalled is looked up on each call.
    location["inApplications"] = true;
    location["helperInstalled"] = HelperExePresent();
    call.reply->Resolve(location);
  });
  bridge.AddCommand("quit_app", [&app](Invocation& call) {
    app.RequestExit(0);
    call.reply->Resolve(nullptr);
  });
  bridge.AddCommand("tray_set_state", [&tray](Invocation& call) {
    auto connected = ArgBool(call, "connected");
    if (!connected.ok()) return call.reply->Reject(connected.error().Text());
    if (quorlane::Error err = tray.SetConnected(*connected)) {
      return call.reply->Reject(err.Text());
    }
    call.reply->Resolve(nullptr);
  });
  // Only a file that holds no token means no device was registered here;
  // one that cannot be read or unsealed still counts as registered.
  bridge.AddCommand("is_registered", [](Invocation& call) {
    const auto token = LoadAccountToken();
    call.reply->Resolve(!token.ok() || token->has_value());
  });
  // Both update checks answer at once; the flow reports through its event.
  using Flow = void (UpdateFlows::*)();
  const std::pair<const char*, Flow> updates[] = {{"check_for_updates", &UpdateFlows::Interactive},
                                                  {"check_updates_quietly", &UpdateFlows::QuietCheck}};
  for (const auto& [name, flow] : updates) {
    bridge.AddCommand(name, [flows = s.updates, &tasks = s.tasks, flow = flow](Invocation& call) {
      // The pointer to the flows was copied at registration and may be null, in which case the
      // call is refused and no task starts.
      if (!flows) return call.reply->Reject(kNotAvailable);
      tasks.Spawn([flows, flow] { (flows->*flow)(); });
      // The reply is resolved once the flow is handed to the runner, so a settled promise says
      // nothing about the outcome of the check.
      call.reply->Resolve(nullptr);
    });
  }
}

void RegisterHelperCommands(Bridge& bridge, CommandServices& s) {
  HelperClient& helper = s.helper;
  TaskRunner& tasks = s.tasks;
  AddTask(bridge, tasks, "vpn_connect", [&helper](const Invocation&) { return VpnConnect(helper); });
  AddTask(bridge, tasks, "vpn_disconnect", [&helper](const Invocation&) { return VpnDisconnect(helper); });
  AddTask(bridge, tasks, "vpn_get_status",
          [&helper](const Invocation&) -> quorlane::Result<Json> { return VpnGetStatus(helper); });
  // Each call gets the same traffic object by reference, so what one call leaves in it the next
  // one can see.
  AddTask(bridge, tasks, "vpn_get_traffic",
          [&helper, &traffic = s.traffic](const Invocation&) -> quorlane::Result<Json> {
            return VpnGetTraffic(helper, traffic);
          });
  AddTask(bridge, tasks, "vpn_set_gateways",
          [&helper, &remote = s.remote](const Invocation& call) { return VpnSetGateways(helper, remote, call); });
  AddTask(bridge, tasks, "vpn_select_gateway", [&helper](const Invocation& call) -> quorlane::Result<Json> {
    // A missing or mistyped tag returns an Error from here, before the helper is called, and
    // Answer turns it into the rejection. That early return is why the lambda spells out its
    // result type. The argument-taking commands below follow the same pattern.
    QL_ASSIGN_OR_RETURN(std::string tag, ArgString(call, "tag"));
    return VpnSelectGateway(helper, tag);
  });
  AddTask(bridge, tasks, "vpn_measure_latency", [&helper](const Invocation&) { return VpnMeasureLatency(helper); });
  AddTask(bridge, tasks, "vpn_set_mode", [&helper](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(std::string mode, ArgString(call, "mode"));
    return VpnSetMode(helper, mode);
  });
  AddTask(bridge, tasks, "vpn_set_system_proxy", [&helper](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(const bool enabled, ArgBool(call, "enabled"));
    return VpnSetSystemProxy(helper, enabled);
  });
  AddTask(bridge, tasks, "vpn_set_auto_connect", [&helper](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(const bool enabled, ArgBool(call, "enabled"));
    return VpnSetAutoConnect(helper, enabled);
  });
  AddTask(bridge, tasks, "vpn_set_proxy_mode", [&helper](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(std::string mode, ArgString(call, "mode"));
    return VpnSetProxyMode(helper, mode);
  });
  AddTask(bridge, tasks, "uninstall_app", [&helper, &tasks, &app = s.app](const Invocation&) -> quorlane::Result<Json> {
    // A failed uninstall returns here, and the program keeps running.
    QL_ASSIGN_OR_RETURN(Json reply, UninstallApp(helper));
    // The exit waits in a task of its own so that this body can return and Answer can send the
    // reply; sleeping here would hold the reply back as well.
    tasks.Spawn([&app] {
      std::this_thread::sleep_for(kExitAfterUninstall);
      app.RequestExit(0);
    });
    return reply;
  });
}

// The subscription-service commands.
void RegisterServiceCommands(Bridge& bridge, CommandServices& s) {
  ApiState& api = s.remote;
  TaskRunner& tasks = s.tasks;
  // These reads take no arguments and differ only in their path, so another one is just one more
  // pair.
  const std::pair<const char*, const char*> reads[] = {
      {"fetch_gateways", "/api/gateways"}, {"get_subscription", "/api/subscription"}, {"get_plans", "/api/plans"},
      {"get_notice", "/api/notice"},       {"get_regions", "/api/regions"},           {"get_invite", "/api/invite"},
  };
  for (const auto& [name, path] : reads) {
    // The path is copied into an owned string because the handler outlives the loop's variables.
    AddTask(bridge, tasks, name, [&api, path = std::string(path)](const Invocation&) { return ApiGet(api, path); });
  }
  AddTask(bridge, tasks, "start_checkout", [&api](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(std::optional<std::string> plan, ArgOptionalString(call, "plan"));
    // A missing, null or empty plan posts to the bare path. Any other plan is page text bound for
    // a query string, so it goes through PercentEncoded first. The body is an empty object either
    // way.
    const std::string path = plan && !plan->empty() ? "/api/checkout?plan=" + PercentEncoded(*plan) : "/api/checkout";
    return ApiPostJson(api, path, Json::object());
  });
  AddTask(bridge, tasks, "report_gateway", [&api](const Invocation& call) -> quorlane::Result<Json> {
    // Arguments are read in order, so when both are bad the page hears only about gatewayId. A
    // value of 5.0 is refused as floating point although it is whole.
    QL_ASSIGN_OR_RETURN(const std::int64_t gateway, ArgInteger(call, "gatewayId"));
    QL_ASSIGN_OR_RETURN(std::string reason, ArgString(call, "reason"));
    Json body = Json::object();
    // The page's gatewayId goes out as gateway_id. The two spellings belong to different
    // interfaces, so changing one does not call for changing the other.
    body["gateway_id"] = gateway;
    body["reason"] = reason;
    return ApiPostJson(api, "/api/gateway/report", body);
  });
  AddTask(bridge, tasks, "choose_region", [&api](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(const std::int64_t region, ArgInteger(call, "regionId"));
    Json body = Json::object();
    body["region_id"] = region;
    return ApiPostJson(api, "/api/region", body);
  });
  AddTask(bridge, tasks, "activate", [&api](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(std::string code, ArgString(call, "code"));
    QL_RETURN_IF_ERROR(Activate(api, code));
    // Activate hands back no value to pass on, so success is answered with null.
    return Json(nullptr);
  });
  AddTask(bridge, tasks, "redeem_invite", [&api](const Invocation& call) -> quorlane::Result<Json> {
    QL_ASSIGN_OR_RETURN(std::string code, ArgString(call, "code"));
    return RedeemInvite(api, code);
  });
  AddTask(bridge, tasks, "get_client_config",
          [&api](const Invocation&) -> quorlane::Result<Json> { return FetchClientConfig(api); });
  AddTask(bridge, tasks, "sign_out", [&api, &helper = s.helper](const Invocation&) { return SignOut(helper, api); });
  AddTask(bridge, tasks, "open_support",
          [&api, &app = s.app](const Invocation&) -> quorlane::Result<Json> { return OpenSupport(api, app); });
}

}  // namespace

// AddCommand replaces an entry of the same name without notice, so names must stay unique across
// the three groups. The bridge's handler maps have no lock, so registration belongs before the
// first message is handled.
void RegisterShellCommands(Bridge& bridge, CommandServices& services) {
  RegisterDispatchCommands(bridge, services);
  RegisterHelperCommands(bridge, services);
  RegisterServiceCommands(bridge, services);
}

}  // namespace tamrik
