/*
 * Lets one process per user and app_id run and passes later starts on to it. Acquire tries a file
 * lock first: the holder binds and listens on the socket, while a process that finds the lock
 * taken goes through HandOver, which sends the working directory and arguments and waits for
 * "ok\n". On the holder's side Listen puts the socket on the GLib main context, and AcceptOne
 * reads, acknowledges and decodes one message before calling the callback. Both sides check the
 * peer's uid before they exchange data.
 */
#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tamrik {
namespace {

using quorlane::Error;
using quorlane::SysError;

constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
// Limits one wait in WaitFor, not a whole transfer, so a long message may take more in total.
constexpr int kIoTimeoutMs = 5000;

Error SocketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the ending NUL: with Linux's 108 bytes the longest path is 107.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error::New("single instance: socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return {};
}

// Waits until `fd` is ready for `events`, at most `timeout_ms`.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // A hang-up or error also counts as ready; the send or recv that follows reports it.
  return r > 0;
}

// The kernel supplies the peer's uid; on failure *peer_uid is left untouched.
bool PeerIsSameUser(int fd, uid_t* peer_uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *peer_uid = cred.uid;
  return cred.uid == geteuid();
}

Error WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    if (!WaitFor(fd, POLLOUT, kIoTimeoutMs)) return Error::New("single instance: write timed out");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysError("single instance: write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads until the peer ends its side, at most kMaxMessage bytes.
quorlane::Result<std::string> ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    if (!WaitFor(fd, POLLIN, kIoTimeoutMs)) return Error::New("single instance: read timed out");
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysError("single instance: read", errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > kMaxMessage) return Error::New("single instance: message too long");
  }
}

// The hand-over: the working directory, then each argument, each ended by NUL.
std::string EncodeHandOver(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out += '\0';
  for (const std::string& arg : args) {
    out += arg;
    out += '\0';
  }
  return out;
}

// Only parts closed by a NUL count, so a cut-off tail is dropped and empty arguments survive:
// "/tmp\0a\0\0" gives cwd "/tmp" and the arguments "a" and "". Without a NUL both outputs stay as
// they were.
void DecodeHandOver(const std::string& data, std::vector<std::string>& args, std::string& cwd) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = data.find('\0', from)) != std::string::npos; from = at + 1) {
    parts.push_back(data.substr(from, at - from));
  }
  if (parts.empty()) return;
  cwd = parts.front();
  args.assign(parts.begin() + 1, parts.end());
}

Error HandOver(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  QL_RETURN_IF_ERROR(SocketAddress(path, addr));
  // The running instance may still be setting up its socket: retry a while.
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    // Each attempt gets a new socket, and a failed connect, such as one to a path not yet bound,
    // is retried until the deadline.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("single instance: socket", errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      uid_t peer = 0;
      Error err;
      if (!PeerIsSameUser(fd, &peer)) {
        err = Error::New("single instance: " + path + " is served by uid " + std::to_string(peer));
      } else if (!(err = WriteAll(fd, EncodeHandOver(args, cwd)))) {
        // Ends the sending side: the peer's ReadAll returns its data only at end of stream, and
        // would otherwise time out instead of answering.
        shutdown(fd, SHUT_WR);
        auto reply = ReadAll(fd);
        if (!reply.ok()) {
          err = reply.error();
        } else if (*reply != "ok\n") {
          err = Error::New("single instance: the running instance refused the hand-over");
        }
      }
      close(fd);
      return err;
    }
    const int connect_errno = errno;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return SysError("single instance: connect " + path, connect_errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string SingleInstance::RuntimeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  return g_get_user_cache_dir();
}

quorlane::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& app_id,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& working_directory) {
  const std::string dir = RuntimeDirectory();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return SysError("single instance: create " + dir, errno);
  }
  const std::string lock_path = dir + "/" + app_id + ".lock";
  const std::string socket_path = dir + "/" + app_id + ".sock";

  // The lock is held for the life of the process, so a crashed instance
  // never blocks a later start; the socket file it left is replaced.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return SysError("single instance: open " + lock_path, errno);
  // flock belongs to the open file description, so O_CLOEXEC matters: a program started by exec
  // would otherwise keep the lock.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int lock_errno = errno;
    close(lock_fd);
    if (lock_errno != EWOULDBLOCK) return SysError("single instance: lock " + lock_path, lock_errno);
    QL_RETURN_IF_ERROR(HandOver(socket_path, args, working_directory));
    return std::unique_ptr<SingleInstance>();
  }

  sockaddr_un addr;
  if (Error err = SocketAddress(socket_path, addr)) {
    close(lock_fd);
    return err;
  }
  // Only the lock's holder gets here, so the file removed is a leftover or belongs to an instance
  // that released its lock; bind would fail with EADDRINUSE on an existing path.
  unlink(socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    close(lock_fd);
    return SysError("single instance: socket", errno);
  }
  // The socket file has no group or other permissions from the moment bind creates it. The mask is
  // process-wide, so it is put back at once.
  const mode_t old_mask = umask(0077);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  umask(old_mask);
  if (bound != 0 || listen(fd, 8) != 0) {
    const int err = bound != 0 ? bind_errno : errno;
    close(fd);
    close(lock_fd);
    return SysError("single instance: listen on " + socket_path, err);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path));
}

SingleInstance::~SingleInstance() {
  // The watch carries a bare pointer to this object, so it goes before anything it uses.
  if (watch_) g_source_remove(watch_);
  close(listen_fd_);
  unlink(socket_path_.c_str());
  close(lock_fd_);
}

void SingleInstance::ReleaseLock() { flock(lock_fd_, LOCK_UN); }

// Call once: watch_ keeps a single source id, the one the destructor removes.
void SingleInstance::Listen(OnSecondInstance callback) {
  callback_ = std::move(callback);
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](int, GIOCondition, gpointer self) -> gboolean {
        static_cast<SingleInstance*>(self)->AcceptOne();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void SingleInstance::AcceptOne() {
  // Takes one connection per wake-up; others still queued make the source fire again.
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  uid_t peer = 0;
  if (!PeerIsSameUser(fd, &peer)) {
    std::fprintf(stderr, "single instance: refused a hand-over from uid %u\n", static_cast<unsigned>(peer));
    close(fd);
    return;
  }
  auto data = ReadAll(fd);
  if (!data.ok()) {
    std::fprintf(stderr, "%s\n", data.error().Text().c_str());
    close(fd);
    return;
  }
  (void)WriteAll(fd, "ok\n");
  close(fd);
  std::vector<std::string> args;
  std::string cwd;
  DecodeHandOver(*data, args, cwd);
  // Runs after the acknowledgement and close, so the later start need not wait for the callback.
  if (callback_) callback_(std::move(args), std::move(cwd));
}

}  // namespace tamrik
