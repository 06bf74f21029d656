/*
 * Serves a pipe name as a Unix stream socket with one listener per name, and hands out connections
 * from permitted uids. Listen maps the name to a path, takes the lock beside it, clears a stale
 * socket, binds and loads the uid range; Accept then loops until a peer is admitted. Close may run
 * while another thread blocks in Accept: it sets closed_ and shuts the socket down, but leaves
 * both descriptors open. The destructor closes them, so Accept must have returned before the
 * listener is destroyed.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane::platform {
namespace {

using quorlane::Error;

UidRange LoadLoginDefs() {
  std::ifstream in("/etc/login.defs");
  // Without a readable file the defaults of UidRange apply, 1000 to 60000.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseLoginDefs(ss.str());
}

}  // namespace

std::string PipeDirectory() {
  const char* dir = std::getenv("CORVANE_PIPE_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : "/run/corvane";
}

quorlane::Result<std::string> PipeSocketPath(std::string_view pipe_path) {
  if (pipe_path.substr(0, kPipePrefix.size()) != kPipePrefix)
    return Error::New("on windows -socket must be a named pipe (\\\\.\\pipe\\...), got " + std::string(pipe_path));
  std::string name(pipe_path.substr(kPipePrefix.size()));
  // The name becomes one file name in the pipe directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return Error::New("invalid pipe name " + std::string(pipe_path));
  std::string path = PipeDirectory() + "/" + name;
  // The comparison leaves room for the terminating NUL: on Linux sun_path has 108 bytes, so the
  // longest path is 107.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Error::New("pipe path too long: " + path);
  return path;
}

// Read at every start: splitting by hand instead of a stream per line
// keeps the few hundred lines of the file under a tenth of a millisecond.
UidRange ParseLoginDefs(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\f\v";
  UidRange r;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, which would yield the
    // same text again and never end the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const size_t key_at = line.find_first_not_of(kSpace);
    if (key_at == std::string_view::npos || line[key_at] == '#') continue;
    line.remove_prefix(key_at);
    // For "UID_MIN   1000 # first", key becomes "UID_MIN" and value "1000"; the rest of the line
    // is ignored.
    const std::string_view key = line.substr(0, line.find_first_of(kSpace));
    line.remove_prefix(key.size());
    const size_t value_at = line.find_first_not_of(kSpace);
    if (value_at == std::string_view::npos) continue;
    line.remove_prefix(value_at);
    const std::string value(line.substr(0, line.find_first_of(kSpace)));
    char* end = nullptr;
    unsigned long v = std::strtoul(value.c_str(), &end, 10);
    // A value with anything after the number, such as "1000x", is skipped and the earlier setting
    // stays. When a key is repeated, the last valid line wins.
    if (!end || *end != '\0') continue;
    if (key == "UID_MIN") r.min = static_cast<uid_t>(v);
    if (key == "UID_MAX") r.max = static_cast<uid_t>(v);
  }
  return r;
}

// Both ends of the range are included. Root is tested apart because 0 lies below the usual
// minimum.
bool PeerAllowed(uid_t uid, const UidRange& range) { return uid == 0 || (uid >= range.min && uid <= range.max); }

quorlane::Result<std::unique_ptr<PipeListener>> PipeListener::Listen(const std::string& pipe_path) {
  QL_ASSIGN_OR_RETURN(std::string path, PipeSocketPath(pipe_path));
  auto fail = [&](Error e) { return quorlane::Wrap("listen " + pipe_path, e); };
  std::string dir = PipeDirectory();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(quorlane::SysError("mkdir " + dir, errno));

  // The lock is what makes the first listener exclusive; the kernel drops
  // it with the process, so a killed server leaves only a stale file.
  std::string lock_path = path + ".lock";
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a child that inherited
  // the descriptor could keep it held after this process ends. O_NOFOLLOW makes a symbolic link at
  // this name fail the open.
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(quorlane::SysError("open " + lock_path, errno));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is reported as "address in use", the error a taken address gives in
    // bind.
    int e = errno == EWOULDBLOCK ? EADDRINUSE : errno;
    close(lock_fd);
    return fail(quorlane::ErrnoError(e));
  }
  struct stat st;
  // With the lock held, a socket found here belongs to no live listener and can go, which bind
  // needs since it fails on an existing file. lstat judges a symbolic link itself, so a link is
  // refused like any other non-socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      close(lock_fd);
      return fail(Error::New(path + " exists and is not a socket"));
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    close(lock_fd);
    return fail(quorlane::ErrnoError(e));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // bind creates the file under the umask, and connecting requires write permission on it. The
  // chmod lets every local user connect, leaving the decision to the uid check in Accept.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    close(lock_fd);
    return fail(quorlane::ErrnoError(e));
  }
  return std::unique_ptr<PipeListener>(new PipeListener(fd, lock_fd, path, LoadLoginDefs()));
}

PipeListener::~PipeListener() {
  // The socket file is removed before the lock is released; in the other order a new listener
  // could bind first and lose its fresh socket file to this unlink.
  Close();
  close(fd_);
  close(lock_fd_);
}

quorlane::Result<int> PipeListener::Accept(void (*on_refused)(uid_t uid)) {
  while (true) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Tested before errno, because the shutdown in Close makes accept fail with an error that is
    // not a real one. A connection that slipped in at the same time is closed.
    if (closed_.load()) {
      if (c >= 0) close(c);
      return quorlane::ErrClosed();
    }
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        usleep(50 * 1000);  // out of resources: back off rather than spin
        continue;
      }
      return quorlane::SysError("accept", errno);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer connected, so the peer does not supply
    // them itself.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !PeerAllowed(cred.uid, range_)) {
      if (on_refused) on_refused(cred.uid);
      close(c);
      continue;
    }
    return c;
  }
}

void PipeListener::Close() {
  // The flag must be set before the shutdown, so that the Accept it wakes sees closed_ and returns
  // ErrClosed.
  if (closed_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
  unlink(socket_path_.c_str());
}

}  // namespace corvane::platform
