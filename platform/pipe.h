// Named pipes "\\.\pipe\NAME", served as Unix stream sockets at
// $CORVANE_PIPE_DIR/NAME (default /run/corvane). A lock file beside the
// socket makes the first listener exclusive; a socket file left by a killed
// server is replaced. Every accepted peer is checked with SO_PEERCRED: root
// and the uids of human logins (UID_MIN..UID_MAX of /etc/login.defs) get in.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>

#include "core/common/result.h"

namespace corvane::platform {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The socket path of a pipe path, or the refusal of a path that is not one.
quorlane::Result<std::string> PipeSocketPath(std::string_view pipe_path);

// The directory pipes live in.
std::string PipeDirectory();

// The uid range of human logins read from a login.defs text.
struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};
UidRange ParseLoginDefs(std::string_view text);

// Whether a peer uid may use the control pipe.
bool PeerAllowed(uid_t uid, const UidRange& range);

class PipeListener {
 public:
  // Fails with "listen PATH: CAUSE".
  static quorlane::Result<std::unique_ptr<PipeListener>> Listen(const std::string& pipe_path);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // The next admitted connection's descriptor. Refused peers are closed and
  // reported through `on_refused`. The descriptor is non-blocking. Fails
  // with ErrClosed() after Close.
  quorlane::Result<int> Accept(void (*on_refused)(uid_t uid) = nullptr);
  // Wakes a blocked Accept and removes the socket file; runs once.
  void Close();
  const std::string& SocketPath() const { return socket_path_; }

 private:
  PipeListener(int fd, int lock_fd, std::string socket_path, UidRange range)
      : fd_(fd), lock_fd_(lock_fd), socket_path_(std::move(socket_path)), range_(range) {}
  int fd_;
  int lock_fd_;
  std::string socket_path_;
  UidRange range_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::platform
