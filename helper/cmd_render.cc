// "corvane-helper render": print the configuration that a start would hand
// to the core, from a template and the stored gateways.
#include <cstdio>

#include "helper/commands.h"
#include "helper/files.h"
#include "helper/flags.h"
#include "helper/json_text.h"
#include "helper/render.h"
#include "helper/state.h"
#include "helper/version.h"

namespace corvane {

using quorlane::Error;

// The document is written only as the last step, so an error in reading, rendering or redacting
// returns before any of it is printed.
Error CmdRender(const std::vector<std::string>& args) {
  FlagSet fs("render");
  std::string* config = fs.String("config", "", "path to the quorlane config template (required)");
  std::string* proxy_tag = fs.String("proxy-tag", "proxy", "tag of the template outbound to expand");
  std::string* work_dir = fs.String("work-dir", kDefaultWorkDir, "working directory holding state.json");
  std::string* geo_dir = fs.String("geo-dir", "", "directory holding the geo rule sets (default <work-dir>/geo)");
  bool* show_secrets = fs.Bool("show-secrets", false, "print gateway passwords instead of redacting them");
  QL_RETURN_IF_ERROR(fs.Parse(args));
  if (config->empty()) return Error::New("-config is required");

  QL_ASSIGN_OR_RETURN(std::string text, ReadFile(*config));
  // The work and geo directories are filled into the template text first, because RenderConfig
  // takes the expanded text.
  std::string expanded = ExpandTemplate(text, *work_dir, GeoDirFor(*work_dir, *geo_dir));

  State state;
  LoadState(*work_dir, &state);
  if (state.gateways.empty())
    return Error::New("no gateways stored in " + StatePath(*work_dir) + "; the GUI has not called SetGateways yet");

  // Null tells the renderer that no remote configuration is stored. Otherwise the pointer refers
  // into `state`, which must outlive the call.
  const RemoteConfig* remote = state.remote ? &*state.remote : nullptr;
  QL_ASSIGN_OR_RETURN(std::string doc, RenderConfig(expanded, state.gateways, state.selected, remote, *proxy_tag));
  // Redaction works on the finished document, after the gateways have been put in, and replaces
  // `doc` before it is indented and printed.
  if (!*show_secrets) {
    QL_ASSIGN_OR_RETURN(doc, RedactPasswords(doc));
  }
  std::string out = jsontext::Indent(doc);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace corvane
