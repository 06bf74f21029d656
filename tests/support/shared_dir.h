// A folder beside the test program that the test processes of a build
// share. Every test case runs in a process of its own, so a costly fixture
// (a test PKI, say) is made there once, by the first process that needs it,
// and read by the others. The object holds an exclusive lock on the folder
// for as long as it lives, so that concurrent processes make the contents
// once and never read them half made.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace testutil {

class SharedDir {
 public:
  explicit SharedDir(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    path_ = exe.parent_path() / name;
    lock_ = ::open((path_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX) != 0) {
      ::close(lock_);
      lock_ = -1;
    }
  }
  ~SharedDir() {
    if (lock_ >= 0) ::close(lock_);
  }
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;

  // Whether the folder is held; without the lock it must not be used.
  bool Held() const { return lock_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Whether its contents were marked complete less than `max_age` ago.
  bool Fresh(std::chrono::hours max_age) const {
    if (!Held()) return false;
    std::error_code ec;
    const auto made = std::filesystem::last_write_time(path_ / "made", ec);
    return !ec && std::filesystem::file_time_type::clock::now() - made < max_age;
  }
  // Empties the folder for new contents.
  void Clear() const {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
  }
  void MarkComplete() const { std::ofstream(path_ / "made") << ""; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace testutil
