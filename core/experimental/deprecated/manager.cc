/*
 * Looks up the collector in the context on every report, so nothing is cached here.
 */
#include "core/experimental/deprecated/manager.h"

#include "core/common/service/registry.h"

namespace quorlane::deprecated {

void Report(const Context& ctx, const Note& note) {
  if (auto manager = service::FromContext<Manager>(ctx)) manager->ReportDeprecated(note);
}

}  // namespace quorlane::deprecated
