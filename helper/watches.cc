/*
 * Judges gateway health from log lines. FeedWatches passes each line to both watches, which search
 * it for marker texts and store the times of matches; Refused and Unreachable later weigh those
 * times against a window. Configure sets markers and limits, while Reset drops only the recorded
 * times, so neither does the other's work. A mutex in each watch guards its settings and times
 * together.
 */
#include "helper/watches.h"

namespace corvane {
namespace {

const std::vector<std::string> kDefaultRefused = {"authentication failed, status code:"};
const std::vector<std::string> kDefaultUnreachable = {"timeout: handshake did not complete in time",
                                                      "timeout: no recent network activity"};
constexpr std::chrono::seconds kDefaultWindow{30};

bool ContainsAny(std::string_view line, const std::vector<std::string>& configured,
                 const std::vector<std::string>& defaults) {
  // A configured list replaces the defaults rather than adding to them.
  const auto& markers = configured.empty() ? defaults : configured;
  for (const auto& m : markers)
    if (line.find(m) != std::string_view::npos) return true;
  return false;
}

std::chrono::seconds WindowOr(std::chrono::seconds w) { return w.count() == 0 ? kDefaultWindow : w; }

}  // namespace

std::optional<std::string> OutboundTag(std::string_view line) {
  constexpr std::string_view kKey = "outbound/";
  size_t from = 0;
  while (true) {
    size_t at = line.find(kKey, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kKey.size());
    // Moved on before the checks, so that each `continue` searches behind this match and the loop
    // comes to an end.
    from = at + kKey.size();
    size_t open = rest.find('['), close = rest.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    // Skips an empty type, an empty tag and a "]" that stands before the "[".
    if (open == 0 || close <= open + 1) continue;
    std::string_view type = rest.substr(0, open);
    if (type.find_first_of(" :/") != std::string_view::npos) continue;
    // For "outbound/direct[gw1]" the brackets are at 6 and 10 of the rest, so three characters
    // from 7 are taken: "gw1".
    return std::string(rest.substr(open + 1, close - open - 1));
  }
}

void RefusalWatch::Configure(const RemoteConfig* remote) {
  std::lock_guard lock(mu_);
  markers_.clear();
  window_ = std::chrono::seconds(0);
  if (!remote) return;
  markers_ = remote->refused_markers;
  window_ = std::chrono::seconds(remote->window_seconds);
}

void RefusalWatch::Reset() {
  std::lock_guard lock(mu_);
  last_.reset();
}

void RefusalWatch::Note(std::string_view line, WatchClock::time_point at) {
  std::lock_guard lock(mu_);
  if (ContainsAny(line, markers_, kDefaultRefused)) last_ = at;
}

bool RefusalWatch::Refused(WatchClock::time_point now) {
  std::lock_guard lock(mu_);
  // The limit is exclusive: with the default window a refusal 29 seconds old still counts, one
  // exactly 30 seconds old does not.
  return last_ && now - *last_ < WindowOr(window_);
}

void UnreachableWatch::Configure(const RemoteConfig* remote) {
  std::lock_guard lock(mu_);
  markers_.clear();
  after_ = 0;
  window_ = std::chrono::seconds(0);
  if (!remote) return;
  markers_ = remote->unreachable_markers;
  after_ = remote->unreachable_after;
  window_ = std::chrono::seconds(remote->window_seconds);
}

void UnreachableWatch::Reset() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void UnreachableWatch::Note(std::string_view line, WatchClock::time_point at) {
  std::lock_guard lock(mu_);
  if (!ContainsAny(line, markers_, kDefaultUnreachable)) return;
  auto tag = OutboundTag(line);
  if (!tag) return;
  auto& times = failures_[*tag];
  // Old times are dropped here, so a tag's list does not grow with failures outside the window.
  std::vector<WatchClock::time_point> kept;
  for (auto t : times)
    if (at - t < WindowOr(window_)) kept.push_back(t);
  kept.push_back(at);
  times = std::move(kept);
}

std::string UnreachableWatch::Unreachable(WatchClock::time_point now) {
  std::lock_guard lock(mu_);
  uint32_t after = after_ == 0 ? 3 : after_;
  // Tags come in the map's byte order, so when several have reached the limit the first in that
  // order is returned, not the worst.
  for (const auto& [tag, times] : failures_) {
    uint32_t n = 0;
    // Counted afresh because pruning happens only when the same tag fails again; without this, old
    // failures would count for ever.
    for (auto t : times)
      if (now - t < WindowOr(window_)) ++n;
    if (n >= after) return tag;
  }
  return "";
}

void FeedWatches(const LogBatch& batch, RefusalWatch& refusals, UnreachableWatch& unreachable) {
  // Lines are stamped with the present time below, so replayed ones would look like new failures.
  if (batch.reset) return;
  auto now = WatchClock::now();
  for (const auto& line : batch.lines) {
    refusals.Note(line, now);
    unreachable.Note(line, now);
  }
}

}  // namespace corvane
