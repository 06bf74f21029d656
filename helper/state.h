// "state.json" in the work directory: what the helper remembers between
// runs. Every password in it is stored sealed with the machine-scope data
// protection, those inside a gateway's outbound patch too (state_seal.h); a
// clear one of an older file is read and replaced by the sealed form at the
// next save.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "helper/gateway_record.h"

namespace corvane {

struct State {
  bool auto_connect = false;
  std::string mode;      // "proxy", "tun" or empty
  std::string selected;  // effective name of the selected gateway, or empty
  std::vector<GatewaySpec> gateways;
  std::optional<RemoteConfig> remote;
  bool proxy_left_on = false;
  std::map<std::string, std::vector<std::string>> saved_dns;

  bool operator==(const State&) const = default;
};

inline constexpr const char* kStateFileName = "state.json";

// Path of the state file in a work directory.
std::string StatePath(const std::string& work_dir);

// The file's text: one compact object, passwords sealed.
quorlane::Result<std::string> EncodeState(const State& state);

// Reads a file's text; sealed passwords are opened. Keys match without
// regard to letter case; unknown keys are ignored.
quorlane::Result<State> DecodeState(std::string_view text);

// A JSON array of gateway objects with their passwords in the clear (the
// file `ctl set-gateways` pushes), read like the file's gateways.
quorlane::Result<std::vector<GatewaySpec>> DecodeGatewayList(std::string_view text);

// Replaces `*state` with the stored state. A missing file changes nothing;
// an unreadable or undecodable one is logged and changes nothing.
void LoadState(const std::string& work_dir, State* state);

// Writes the state (mode 0600) to a temporary file beside state.json,
// flushes it and renames it into place.
quorlane::Error SaveState(const std::string& work_dir, const State& state);

}  // namespace corvane
