/*
 * Picks the subcommand from the first argument, hands it the remaining ones and turns the error it
 * returns into a message and an exit code.
 */
#include "helper/commands.h"

#include <cstdio>

#include "helper/ctl.h"
#include "helper/version.h"

namespace corvane {

const char kUsageText[] =
    "corvane-helper \u2014 privileged quorlane core for the Corvane desktop client\n"
    "\n"
    "Usage:\n"
    "  corvane-helper run -config <path> [flags]\n"
    "  corvane-helper render -config <path>\n"
    "  corvane-helper ctl [-socket <path>] <status|groups|select|urltest|proxy|reload|stop>\n"
    "  corvane-helper version\n"
    "\n"
    "The helper never talks to tamrik-api. The GUI fetches the gateway list and\n"
    "pushes it over the control socket with SetGateways.\n"
    "\n"
    "Signals (run):\n"
    "  SIGHUP   re-read the template, re-render, hot-restart the core\n"
    "  SIGINT   graceful shutdown\n"
    "  SIGTERM  graceful shutdown\n";

// Exit codes are 2 for a missing or unknown command, 1 for a command that returned an error and 0
// for success. `args` must not include the program's name, since args[0] is taken as the command.
int RunCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsageText, stderr);
    return 2;
  }
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  quorlane::Error err;
  if (command == "run") {
    err = CmdRun(rest);
  } else if (command == "render") {
    err = CmdRender(rest);
  } else if (command == "ctl") {
    err = CmdCtl(rest);
  } else if (command == "version" || command == "-v" || command == "--version") {
    std::printf("corvane-helper %s\n", kHelperVersion);
    return 0;
  } else {
    std::fputs(kUsageText, stderr);
    return 2;
  }
  if (err) {
    // Flushes buffered output first, so that it comes before the error message when both streams
    // go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "corvane-helper: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvane
