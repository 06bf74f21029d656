// Small shared services a core instance puts into its context.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/adapter/pause_manager.h"
#include "core/adapter/time_service.h"
#include "core/kellu/hooks.h"

namespace quorlane::kellu {

using adapter::PauseManager;

using adapter::TimeServiceWrapper;

}  // namespace quorlane::kellu
