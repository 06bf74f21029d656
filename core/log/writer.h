// Where log lines go: the console or a log file (Writer), and the host's
// sink for every line of the core (PlatformWriter).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/log/level.h"

namespace quorlane::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole line in one write; failures lose the line.
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (the standard streams).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

// A log file, discarding lines until it is opened.
class FileWriter : public Writer {
 public:
  ~FileWriter() override;
  // Opens `path` for appending, created with mode 0644 when missing.
  Error Open(const std::string& path);
  Error Close();
  void Write(std::string_view line) override;

 private:
  std::shared_mutex mu_;
  int fd_ = -1;
};

// The host's sink: called with every line of the core, at every level, in
// the default form with colour codes and without a line break. It must not
// block the logging task.
class PlatformWriter {
 public:
  virtual ~PlatformWriter() = default;
  virtual void WriteMessage(log::Level level, std::string message) = 0;
};

}  // namespace quorlane::log
