/*
 * Finds the helper's socket, connects to it and waits for its first answer. ConnectHelperPipe
 * takes the path from HelperSocketPath, retries while the server is busy and checks who serves it;
 * the descriptor it returns belongs to the caller, who can pass it to AwaitHelperAnswer. OpenOnce
 * makes the single attempts for both connecting and probing, and reports through errno, which
 * Classify turns into a kind of failure.
 */
#include "platform/desktop/helper_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/common/utf8.h"

namespace tamrik {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr auto kBusyRetry = std::chrono::milliseconds(50);
// What the identity check reports when the server's credentials cannot be read.
constexpr unsigned long kUnknownSession = 4294967295UL;

PipeOpenError Classify(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:  // a socket file whose server has gone
      return PipeOpenError::kNotFound;
    case EACCES:
    case EPERM:
      return PipeOpenError::kAccessDenied;
    // On a non-blocking Unix socket this means that the server's queue of waiting connections is
    // full.
    case EAGAIN:
      return PipeOpenError::kBusy;
    default:
      return PipeOpenError::kOther;
  }
}

// One non-blocking connect; the descriptor, or -1 with errno set.
int OpenOnce(const std::string& path) {
  const std::string file = PipeSocketFile(path);
  sockaddr_un addr{};
  // A name as long as the field is refused as well, which leaves room for the closing zero byte
  // from the cleared address.
  if (file.empty() || file.size() >= sizeof(addr.sun_path)) {
    errno = file.empty() ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, file.data(), file.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept across close, which may change it; the callers read errno to classify the failure.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

HelperPipe HelperSocketPath() {
  HelperPipe pipe{std::string(kHelperPipePath), false};
  if (const char* value = std::getenv(std::string(kHelperSocketVariable).c_str())) {
    pipe.override = true;
    if (quorlane::IsUtf8(value)) pipe.path = value;
  }
  return pipe;
}

std::string PipeSocketFile(std::string_view pipe_path) {
  // With the default directory, "\\.\pipe\x" becomes "/run/corvane/x". Any path without the prefix
  // is taken as a socket file already.
  if (pipe_path.substr(0, kPipePrefix.size()) != kPipePrefix) return std::string(pipe_path);
  const char* dir = std::getenv("CORVANE_PIPE_DIR");
  return std::string(dir && *dir ? dir : "/run/corvane") + "/" + std::string(pipe_path.substr(kPipePrefix.size()));
}

quorlane::Result<int> ConnectHelperPipe(const HelperPipe& pipe, std::chrono::steady_clock::time_point deadline,
                                        PipeFailure* failure) {
  auto fail = [&](PipeOpenError kind, std::string text) -> quorlane::Result<int> {
    if (failure) *failure = {kind, text};
    return quorlane::Error::New(std::move(text));
  };
  int fd = -1;
  while (true) {
    fd = OpenOnce(pipe.path);
    if (fd >= 0) break;
    const int err = errno;
    // Sleeps only if the pause ends before the deadline: with 30 ms left it gives up at once.
    // Errors other than a full queue are not retried.
    if (err == EAGAIN && std::chrono::steady_clock::now() + kBusyRetry < deadline) {
      std::this_thread::sleep_for(kBusyRetry);
      continue;
    }
    if (err == EAGAIN) {
      return fail(PipeOpenError::kBusy, "connect " + pipe.path + ": the pipe stayed busy until the connect time-out");
    }
    return fail(Classify(err), "connect " + pipe.path + ": " + std::strerror(err));
  }
  if (pipe.override) return fd;
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  // Only a server running as root is accepted on the built-in path; otherwise the connection is
  // closed and the user id appears in the message as the session.
  if (known && cred.uid == 0) return fd;
  close(fd);
  const unsigned long session = known ? static_cast<unsigned long>(cred.uid) : kUnknownSession;
  return fail(PipeOpenError::kAccessDenied,
              pipe.path + " is not served by a system service (session " + std::to_string(session) + "); refusing it");
}

quorlane::Error AwaitHelperAnswer(const HelperPipe& pipe, int fd, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  while (true) {
    char first;
    // Peeking leaves the byte in the socket, so the later reader still gets the whole answer.
    const ssize_t n = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return {};
    if (n == 0) return quorlane::Error::New(pipe.path + " was closed before the helper answered");
    if (errno != EAGAIN && errno != EINTR) return quorlane::Error::New(pipe.path + ": " + std::strerror(errno));
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms; rounding down would report the time-out
    // too early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) {
      return quorlane::Error::New("the helper did not answer on " + pipe.path + " within the connect time-out");
    }
    // The result of poll is not needed: after a wake-up, a time-out or a signal, the loop looks at
    // the socket and the clock again.
    pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(left.count()));
  }
}

PipeOpenError ProbeHelperPipe(const std::string& path) {
  const int fd = OpenOnce(path);
  // errno must be read before any other call. A busy server is reported as such, without a retry.
  if (fd < 0) return Classify(errno);
  close(fd);
  return PipeOpenError::kNone;
}

bool HelperExePresent() {
  char buffer[PATH_MAX];
  // readlink adds no closing zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  std::string self(buffer, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return false;
  // The slash is kept, so the helper is looked for in the directory of the running program.
  const std::string helper = self.substr(0, slash + 1) + std::string(kHelperExecutableName);
  return access(helper.c_str(), F_OK) == 0;
}

}  // namespace tamrik
