#include "helper/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace corvane {
namespace {

std::mutex g_mu;
int g_fd = -1;  // -1: standard error
// The file behind g_fd when it rotates; empty otherwise.
std::string g_path;
int64_t g_rotate_bytes = 0;
int64_t g_size = 0;

int OpenAppend(const std::string& path, int64_t* size) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st;
  *size = fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : 0;
  return fd;
}

// Moves a file past its limit aside to ".1" and starts a new one; called
// with g_mu held. When the new file cannot be opened the old one goes on.
void RotateLocked() {
  if (g_path.empty() || g_size <= g_rotate_bytes) return;
  if (std::rename(g_path.c_str(), (g_path + ".1").c_str()) != 0) return;
  int64_t size = 0;
  int fd = OpenAppend(g_path, &size);
  if (fd < 0) return;
  close(g_fd);
  g_fd = fd;
  g_size = size;
}

}  // namespace

std::string LogPrefix(time_t when) {
  tm local;
  localtime_r(&when, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_mu);
  // A file that has passed its limit is moved aside before the next line,
  // so that the line which took it past the limit still lands in it.
  RotateLocked();
  int fd = g_fd < 0 ? STDERR_FILENO : g_fd;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    g_size += n;
  }
}

void SetLogFd(int fd) {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) close(g_fd);
  g_fd = fd;
  g_path.clear();
}

bool SetLogFile(const std::string& path, int64_t rotate_bytes) {
  std::lock_guard lock(g_mu);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > rotate_bytes) (void)std::rename(path.c_str(), (path + ".1").c_str());
  int64_t size = 0;
  int fd = OpenAppend(path, &size);
  if (fd < 0) return false;
  if (g_fd >= 0) close(g_fd);
  g_fd = fd;
  g_path = path;
  g_rotate_bytes = rotate_bytes;
  g_size = size;
  return true;
}

}  // namespace corvane
