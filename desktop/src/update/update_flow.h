// The two self-update flows the page starts: the quiet check that only
// announces a newer release, and the interactive update that asks, then
// downloads, verifies, installs and restarts. Both report through the
// event "update-state-changed" only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/update/install.h"

namespace tamrik {

inline constexpr std::string_view kUpdateEvent = "update-state-changed";

// An UpdateState: the four keys, always all four, in this order.
Json WriteUpdateState(std::string_view phase, const std::optional<std::string>& version = std::nullopt,
                      const std::optional<std::string>& message = std::nullopt);

// The confirmation's text for `version` with the chosen `notes`, in the
// current UI language.
std::string UpdateFoundText(const std::string& version, const std::string& notes);

class UpdateFlows {
 public:
  // Shows a yes/no question and blocks until it is answered: true for Yes,
  // nothing when the question could not be shown.
  using Ask = std::function<std::optional<bool>(const std::string& text, const std::string& caption)>;

  UpdateFlows(AppHandle& app, UpdaterConfig config, std::string running_version, Ask ask)
      : app_(app), config_(std::move(config)), running_(std::move(running_version)), ask_(std::move(ask)) {}

  // Where the installed package goes and how the program restarts.
  void SetInstallTarget(InstallTarget target) { target_ = std::move(target); }

  void QuietCheck();
  void Interactive();

 private:
  void Emit(const Json& state);

  AppHandle& app_;
  const UpdaterConfig config_;
  const std::string running_;
  const Ask ask_;
  InstallTarget target_;
};

}  // namespace tamrik
