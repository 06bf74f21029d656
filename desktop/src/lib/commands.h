// The program's command table: every command name the front end may call,
// with how it runs. Commands answered in the dispatch run on the UI thread;
// the others start a task that reads the arguments, runs the body and
// answers when it ends.
#pragma once

#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/gateway_push.h"
#include "desktop/src/lib/helper_client.h"
#include "desktop/src/lib/task_runner.h"
#include "desktop/src/lib/traffic_view.h"
#include "desktop/src/lib/tray.h"

namespace tamrik {

class UpdateFlows;

// The text of a command whose body this build does not have.
inline constexpr std::string_view kNotAvailable = "not available in this build";

// What the command bodies work with; owned by the program.
struct CommandServices {
  Tray& tray;
  AppHandle& app;
  TaskRunner& tasks;
  HelperClient& helper;
  TrafficSample& traffic;
  ApiState& remote;
  UpdateFlows* updates = nullptr;  // none: the update checks are not available
};

// Adds every command of the program to `bridge`.
void RegisterShellCommands(Bridge& bridge, CommandServices& services);

}  // namespace tamrik
