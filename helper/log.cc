#include "helper/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace corvane {
namespace {

std::mutex g_mu;
int g_fd = -1;  // -1: standard error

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
  int fd = g_fd < 0 ? STDERR_FILENO : g_fd;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogFd(int fd) {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) close(g_fd);
  g_fd = fd;
}

}  // namespace corvane
