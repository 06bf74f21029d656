#include "core/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quorlane::log {
namespace {

// One write for the line; a short write (a full pipe, a signal) goes on
// with the rest so the line is not cut.
void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void FdWriter::Write(std::string_view line) { WriteAll(fd_, line); }

std::shared_ptr<Writer> StderrWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDERR_FILENO);
  return writer;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  return writer;
}

FileWriter::~FileWriter() { (void)Close(); }

Error FileWriter::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open " + path, errno);
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

Error FileWriter::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return SysError("close", errno);
  return {};
}

void FileWriter::Write(std::string_view line) {
  std::shared_lock lock(mu_);
  if (fd_ >= 0) WriteAll(fd_, line);
}

}  // namespace quorlane::log
