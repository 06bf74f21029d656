// Pieces the four component managers share.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/common/taskmonitor/monitor.h"

namespace quorlane::adapter {

// "invalid argument": an unknown tag, an empty tag where one is needed.
const Error& ErrInvalid();

inline constexpr auto kStartTimeout = std::chrono::seconds(10);
inline constexpr auto kCloseTimeout = std::chrono::seconds(5);

// "outbound/selector[proxy]".
inline std::string ItemLabel(std::string_view kind, std::string_view type, std::string_view tag) {
  return fmt::format("{}/{}[{}]", kind, type, tag);
}

// Each stage starts once, in increasing order.
inline void CheckStage(bool started, StartStage current, StartStage requested) {
  StageName(requested);
  if (started && current >= requested) {
    std::fprintf(stderr, "already started\n");
    std::abort();
  }
}

// One stage of one item under elapsed logging; failures read
// "<stage> <label>: cause".
inline Error StartItem(log::Logger& logger, Lifecycle& item, StartStage stage, const std::string& label) {
  std::string text = fmt::format("{} {}", StageName(stage), label);
  Elapsed elapsed(logger, text);
  return Wrap(text, item.Start(stage));
}

// One stage of every item in order; the first failure ends it.
template <typename Ptr, typename LabelOf>
Error StartEach(log::Logger& logger, const std::vector<Ptr>& items, StartStage stage, LabelOf label_of) {
  for (const auto& item : items)
    if (Error err = StartItem(logger, *item, stage, label_of(*item))) return err;
  return {};
}

// Brings an item created after the manager started through every stage.
inline Error StartAllStages(log::Logger& logger, Lifecycle& item, const std::string& label) {
  for (StartStage stage : kAllStages)
    if (Error err = StartItem(logger, item, stage, label)) return err;
  return {};
}

// Closes one item under elapsed logging and the close monitor.
inline Error CloseItem(log::Logger& logger, taskmonitor::Monitor& monitor, Lifecycle& item, const std::string& label) {
  std::string text = "close " + label;
  Elapsed elapsed(logger, text);
  monitor.Start(text);
  Error err = Wrap(text, item.Close());
  monitor.Finish();
  return err;
}

// Closes every item under one close monitor; all failures are kept.
template <typename Ptr, typename LabelOf>
Error CloseAll(log::Logger& logger, const std::vector<Ptr>& items, LabelOf label_of) {
  taskmonitor::Monitor monitor(logger, kCloseTimeout);
  std::vector<Error> errors;
  for (const auto& item : items) errors.push_back(CloseItem(logger, monitor, *item, label_of(*item)));
  return Join(std::move(errors));
}

// Registers an item the registry created under `tag`, in place of any item
// with that tag. Once the manager has started, the new item first runs
// through every stage and the one it replaces is closed; an item that ends
// up unregistered is closed, never left running.
template <typename Ptr, typename Map, typename LabelOf>
Error RegisterCreated(log::Logger& logger, bool started, Ptr item, const std::string& tag, std::vector<Ptr>& items,
                      Map& by_tag, LabelOf label_of) {
  Lifecycle& created = *item;
  if (started) {
    if (Error err = StartAllStages(logger, created, label_of(*item))) {
      (void)created.Close();
      return err;
    }
  }
  if (auto it = by_tag.find(tag); it != by_tag.end()) {
    Ptr old = it->second;
    if (started) {
      if (Error err = old->Close()) {
        (void)created.Close();
        return Wrap("close " + label_of(*old), err);
      }
    }
    std::erase(items, old);
  }
  items.push_back(item);
  by_tag[tag] = std::move(item);
  return {};
}

// Aborts on a tag table entry whose item is missing from the list.
[[noreturn]] void AbortMissingFromList(std::string_view tag);

// Takes the item registered under `tag` out of the tag table and the list;
// null for an unknown tag.
template <typename Ptr, typename Map>
Ptr Unregister(const std::string& tag, std::vector<Ptr>& items, Map& by_tag) {
  auto it = by_tag.find(tag);
  if (it == by_tag.end()) return nullptr;
  Ptr item = it->second;
  by_tag.erase(it);
  auto pos = std::find(items.begin(), items.end(), item);
  if (pos == items.end()) AbortMissingFromList(tag);
  items.erase(pos);
  return item;
}

}  // namespace quorlane::adapter
