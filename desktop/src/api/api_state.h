// The process-wide record of the subscription-service client: the cached
// client configuration (kept in "client-config.json" in the application
// data folder) and the API address state (the address that answered last,
// the addresses a bootstrap learnt, when the last bootstrap started). One
// lock guards it, never held across a network wait; the first operation
// loads the file.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/gateway_push.h"

namespace tamrik {

// The built-in API base address and bootstrap document URL of this build.
std::vector<std::string> BuiltinApiAddresses();
std::vector<std::string> BuiltinBootstrapUrls();

// "account.json" in the application data folder ("Corvane" in $APPDATA,
// else in ${XDG_CONFIG_HOME:-~/.config}), or "APPDATA is not set".
quorlane::Result<std::string> AccountPath();
// The folder itself, or AccountPath's failure.
quorlane::Result<std::string> AppDataDir();

// The parsed content of "client-config.json", or nothing.
std::optional<Json> ReadClientConfig();
// Writes the document compactly beside a temporary file and renames it
// over; failures are ignored.
void SaveClientConfig(const Json& document);

class ApiState : public RemoteSettingsSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ApiState(
      Clock clock = [] { return std::chrono::steady_clock::now(); },
      std::vector<std::string> builtin_addresses = BuiltinApiAddresses(),
      std::vector<std::string> builtin_bootstrap = BuiltinBootstrapUrls())
      : clock_(std::move(clock)),
        builtin_addresses_(std::move(builtin_addresses)),
        builtin_bootstrap_(std::move(builtin_bootstrap)) {}

  // A copy of the cached document, null when there is none.
  Json ClientConfig() override;
  void SetClientConfig(const Json& document);

  // The addresses to try in order: the one that answered last, the
  // configuration's api_endpoints, the learnt ones, the built-in ones;
  // valid ones only, each once.
  std::vector<std::string> ApiAddresses() override;
  // The first of ApiAddresses, else the first built-in address.
  std::string ApiBase();
  void RememberApiAddress(const std::string& address);
  // When a bootstrap is due (none started in the last 600 s): records its
  // start and gives the https URLs to fetch, each once.
  std::optional<std::vector<std::string>> BootstrapUrlsDue();
  void SetBootstrapAddresses(std::vector<std::string> addresses);

 private:
  void LoadLocked();

  Clock clock_;
  const std::vector<std::string> builtin_addresses_, builtin_bootstrap_;
  std::mutex mutex_;
  bool loaded_ = false;
  Json config_;
  std::optional<std::string> remembered_;
  std::vector<std::string> learned_;
  std::optional<std::chrono::steady_clock::time_point> last_bootstrap_;
};

}  // namespace tamrik
