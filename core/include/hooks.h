// Fills the process-wide creation hooks of the core instance (controller,
// cache file, NTP client) with the components of this build. Idempotent; call once at
// start-up before the first core is created.
#pragma once

namespace quorlane::include {

void RegisterCoreHooks();

}  // namespace quorlane::include
