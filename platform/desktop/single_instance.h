// The single-instance guard: one running instance per user, found through
// a Unix socket in the user's runtime directory. A later start hands its
// arguments and working directory to the running one and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.h"

namespace tamrik {

class SingleInstance {
 public:
  using OnSecondInstance = std::function<void(std::vector<std::string> args, std::string working_directory)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the guard keyed by `app_id`. When another instance of the same
  // user holds it, hands `args` and `working_directory` over and returns
  // null: the caller then ends with exit code 0.
  static quorlane::Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& app_id,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& working_directory);

  // Starts answering later starts on the default GLib main context; each
  // hand-over from a peer of the same user calls `callback` there.
  void Listen(OnSecondInstance callback);

  // Lets a new instance take the guard while this one still runs (it is
  // about to end): the lock goes, and the new one replaces the socket.
  // Safe from any thread.
  void ReleaseLock();

  const std::string& socket_path() const { return socket_path_; }

  // The directory of the guard's files: $XDG_RUNTIME_DIR, else the user's
  // cache directory.
  static std::string RuntimeDirectory();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::string socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  void AcceptOne();

  int lock_fd_;
  int listen_fd_;
  std::string socket_path_;
  unsigned watch_ = 0;
  OnSecondInstance callback_;
};

}  // namespace tamrik
