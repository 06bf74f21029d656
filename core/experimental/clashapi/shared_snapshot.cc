/*
 * Caches one snapshot text for several streams, under a mutex that is also held while source runs,
 * so source must not call Get.
 */
#include "core/experimental/clashapi/shared_snapshot.h"

namespace quorlane::clashapi {

std::shared_ptr<const std::string> SharedSnapshot::Get(std::chrono::steady_clock::duration max_age,
                                                       const Source& source) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (text_ && now - made_at_ < max_age) return text_;
  // A count of one means only text_ holds the string, so rewriting it cannot disturb a reader.
  if (!text_ || text_.use_count() > 1) {
    // A stream still writes the last text: start another of its size.
    auto fresh = std::make_shared<std::string>();
    if (text_) fresh->reserve(text_->capacity());
    text_ = std::move(fresh);
  }
  text_->clear();
  writer_.AppendSnapshot(*text_, source());
  text_->push_back('\n');
  made_at_ = now;
  return text_;
}

}  // namespace quorlane::clashapi
