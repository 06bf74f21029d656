// Watches a list of files (or directories, as entries of their parents)
// through inotify on their parent directories, and reports each path once
// it has been quiet for a while after a creation or a write, so a burst of
// writes becomes one report. Reports run one at a time on the watcher's
// own thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/log/logger.h"

namespace quorlane::filewatch {

inline constexpr auto kQuietTime = std::chrono::milliseconds(100);

class Watcher {
 public:
  using Callback = std::function<void(const std::string& path)>;
  Watcher(std::vector<std::string> paths, Callback callback, log::ContextLoggerPtr logger,
          std::chrono::milliseconds quiet = kQuietTime);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Adds the directory watches and starts the thread; a parent that cannot
  // be watched (missing) fails.
  Error Start();
  // Stops the thread; pending reports are dropped. Runs once.
  Error Close();

 private:
  void Run();

  std::vector<std::string> paths_;
  Callback callback_;
  log::ContextLoggerPtr logger_;
  std::chrono::milliseconds quiet_;
  int inotify_ = -1;
  int wake_ = -1;
  // Watch descriptor -> (directory, watched names in it -> full path).
  struct Directory {
    std::string path;
    std::map<std::string, std::string> names;
  };
  std::map<int, Directory> directories_;
  std::thread thread_;
  std::once_flag closed_;
};

}  // namespace quorlane::filewatch
