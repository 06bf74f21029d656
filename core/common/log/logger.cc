/*
 * Shares one empty context, built on first use, among context-free log calls.
 */
#include "core/common/log/logger.h"

namespace quorlane::log::detail {

const Context& EmptyContext() {
  static const Context empty;
  return empty;
}

}  // namespace quorlane::log::detail
