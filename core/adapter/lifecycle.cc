/*
 * Runs one start stage over a list of services and times each step. Start and StartNamed place an
 * Elapsed around each service's call, so leaving the loop body, by an error too, ends the timing.
 * Elapsed sets a one-second timer, and whether that timer could still be stopped tells Finish if a
 * completion line is due. Two helpers for the managers stand at the end.
 */
#include "core/adapter/lifecycle.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/common/taskmonitor/clock.h"

namespace quorlane::adapter {

std::string_view StageName(StartStage stage) {
  switch (stage) {
    case StartStage::kInitialize:
      return "initialize";
    case StartStage::kStart:
      return "start";
    case StartStage::kPostStart:
      return "post-start";
    case StartStage::kFinishStart:
      return "finish-start";
  }
  // The switch has no default, so a compiler can warn about a new stage without a name. Only a
  // value outside the enumerators gets here.
  std::fprintf(stderr, "unknown stage\n");
  std::abort();
}

Error Start(log::Logger& logger, StartStage stage, const std::vector<NamedService>& items) {
  for (const auto& item : items) {
    Elapsed elapsed(logger, fmt::format("{} {}", StageName(stage), item.name));
    if (Error err = item.service->Start(stage)) return err;
  }
  return {};
}

Error StartNamed(log::Logger& logger, StartStage stage, const std::vector<NamedService>& services) {
  for (const auto& named : services) {
    std::string text = fmt::format("{} {}", StageName(stage), named.name);
    // text is copied, not moved, because the error path below still needs it.
    Elapsed elapsed(logger, text);
    if (Error err = named.service->Start(stage)) return Wrap(text, err);
  }
  return {};
}

std::string FormatSeconds(std::chrono::nanoseconds elapsed) {
  // Whole hundredths of a second: 1,059,000,000 ns gives 105, printed as "1.05", where the padding
  // keeps the zero.
  const int64_t centis = elapsed.count() / 10'000'000;
  return fmt::format("{}.{:02d}", centis / 100, centis % 100);
}

struct Elapsed::State {
  log::Logger* logger;
  std::string text;
  taskmonitor::TimePoint begin;
  std::unique_ptr<taskmonitor::Timer> timer;
  bool finished = false;
};

Elapsed::Elapsed(log::Logger& logger, std::string text) : state_(std::make_shared<State>()) {
  auto& clock = taskmonitor::CurrentClock();
  // Held as a bare pointer, so the logger must outlive this object.
  state_->logger = &logger;
  state_->text = std::move(text);
  state_->begin = clock.Now();
  State* state = state_.get();
  state_->timer = clock.AfterFunc(std::chrono::seconds(1), [state] { state->logger->Trace(state->text, "..."); });
}

Elapsed::~Elapsed() { Finish(); }

void Elapsed::Finish() {
  if (state_->finished) return;
  state_->finished = true;
  // Stopping the timer in time means the "..." line was not written, so no completion line
  // follows.
  if (state_->timer->Stop()) return;
  auto elapsed = taskmonitor::CurrentClock().Now() - state_->begin;
  state_->logger->Trace(state_->text, " completed (", FormatSeconds(elapsed), "s)");
}

Error LogElapsed(log::Logger& logger, std::string text, const std::function<Error()>& fn) {
  Elapsed elapsed(logger, std::move(text));
  // The result is computed before elapsed is destroyed, so the timing covers all of fn.
  return fn();
}

}  // namespace quorlane::adapter

#include "core/adapter/manager_util.h"

namespace quorlane::adapter {

const Error& ErrInvalid() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed.
  static const Error& err = *new Error(Error::New("invalid argument"));
  return err;
}

void AbortMissingFromList(std::string_view tag) {
  // A string_view need not end in a null byte, so its size is passed as the precision.
  std::fprintf(stderr, "item %.*s is in the tag table but not in the list\n", static_cast<int>(tag.size()), tag.data());
  std::abort();
}

}  // namespace quorlane::adapter
