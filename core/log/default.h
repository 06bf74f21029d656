// The process's default logger, for code with no component logger at
// hand. It starts as the main logger of a factory that writes coloured
// default-form lines to the standard error stream, timed from process
// start; the host replaces it with the main logger of each core it builds.
#pragma once

#include "core/common/log/logger.h"

namespace quorlane::log {

ContextLoggerPtr StdLogger();
void SetStdLogger(ContextLoggerPtr logger);
// Goes back to the initial logger when `logger` is still the default, so a
// closed core's factory is not kept alive by it.
void ReleaseStdLogger(const ContextLoggerPtr& logger);

}  // namespace quorlane::log
