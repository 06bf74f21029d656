/*
 * Turns inotify events on parent directories into one delayed callback per configured path. Start
 * fills the directory map before it launches the thread, which then reads the map without a lock.
 * The thread sleeps in poll until an event arrives, a report falls due or the eventfd is written.
 * Close writes that eventfd and joins the thread before closing the descriptors, so the callback
 * must not call Close: the thread would be joining itself.
 */
#include "core/common/filewatch/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/common/log/logger.h"

namespace quorlane::filewatch {

namespace {

// Watching the directory also catches a file replaced by a rename (IN_MOVED_TO), which a watch on
// the old file would lose. The two SELF bits concern the directory itself.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Watcher::Watcher(std::vector<std::string> paths, Callback callback, log::ContextLoggerPtr logger,
                 std::chrono::milliseconds quiet)
    : paths_(std::move(paths)), callback_(std::move(callback)), logger_(std::move(logger)), quiet_(quiet) {}

Watcher::~Watcher() { (void)Close(); }

Error Watcher::Start() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return Error::New(std::string("create file watcher: ") + std::strerror(errno));
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return Error::New(std::string("create file watcher: ") + std::strerror(errno));
  std::map<std::string, int> by_directory;
  for (const auto& path : paths_) {
    std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    // "/etc/certs/" has no filename, so it becomes "/etc/certs" and is watched as the entry
    // "certs" of "/etc".
    if (p.has_filename() == false) p = p.parent_path();
    std::string dir = p.parent_path().string();
    auto it = by_directory.find(dir);
    if (it == by_directory.end()) {
      int wd = inotify_add_watch(inotify_, dir.c_str(), kMask);
      if (wd < 0) return Error::New("watch " + dir + ": " + std::strerror(errno));
      it = by_directory.emplace(dir, wd).first;
      directories_[wd].path = dir;
    }
    directories_[it->second].names[p.filename().string()] = path;
  }
  thread_ = std::thread([this] { Run(); });
  return {};
}

Error Watcher::Close() {
  std::call_once(closed_, [this] {
    if (wake_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    inotify_ = wake_ = -1;
  });
  return {};
}

void Watcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, Clock::time_point> due;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& [path, at] : due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
      // The cast drops fractions of a millisecond, and adding one keeps poll from waking just
      // before the deadline: with 99.6 ms left, the timeout is 100.
      int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (ready > 0 && fds[0].revents) {
      for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        // The descriptor is nonblocking, so reading goes on until the queue is drained.
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* event = reinterpret_cast<inotify_event*>(p);
          // Moves on before the checks, so that each continue reaches the next record; len counts
          // the padded name after the header.
          p += sizeof(inotify_event) + event->len;
          auto dir = directories_.find(event->wd);
          if (dir == directories_.end()) continue;
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (logger_) logger_->Error("watched directory ", dir->second.path, " was removed or renamed");
            continue;
          }
          if (!event->len) continue;
          auto name = dir->second.names.find(event->name);
          if (name == dir->second.names.end()) continue;
          // Each new event pushes the deadline back: with 100 ms of quiet, writes at 0 and 60 ms
          // give one report at about 160 ms.
          due[name->second] = Clock::now() + quiet_;
        }
      }
    }
    now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->second <= now) {
        // Copied because erase destroys the key.
        std::string path = it->first;
        it = due.erase(it);
        callback_(path);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace quorlane::filewatch
