/*
 * Replaces the program's file with a new one, starts it and ends this process. The package is
 * written, given its mode and flushed in a temporary directory beside the program, and only then
 * renamed over it, so a half-written file never takes the program's place. The staging directory
 * is cleared up whether or not that worked. The caller's hook and the start follow only after a
 * successful rename.
 */
#include "desktop/src/update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

extern char** environ;

namespace tamrik {
namespace {

using quorlane::Error;
using quorlane::SysError;

Error WriteAll(int fd, std::span<const std::uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // One write may take fewer bytes than asked, so the loop goes on from `done`; a call
    // interrupted by a signal is repeated.
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write the package", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/opt/app/run" gives "/opt/app", while "/run" gives "/" rather than an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the package as `file` with the program's permission bits (never
// set-id ones).
Error WritePackage(const std::string& file, mode_t mode, std::span<const std::uint8_t> package) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return SysError("create " + file, errno);
  Error err = WriteAll(fd, package);
  // Unlike the mode passed to open, fchmod is not cut by the umask. The mask also drops write
  // access for group and others: 04775 becomes 0755.
  if (!err && fchmod(fd, mode & 0755) != 0) err = SysError("set the package's mode", errno);
  if (!err && fsync(fd) != 0) err = SysError("flush the package", errno);
  // Closed on every path, but a close failure is reported only if nothing failed before it.
  if (close(fd) != 0 && !err) err = SysError("close the package", errno);
  return err;
}

void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already happened, so a failure to flush the directory is not
  // reported.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string RunningExecutable() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // it is empty, which InstallAndRestart refuses.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

quorlane::Error InstallAndRestart(const InstallTarget& target, std::span<const std::uint8_t> package) {
  if (target.executable.empty()) return Error::New("the program's own file is unknown");
  struct stat old {};
  if (stat(target.executable.c_str(), &old) != 0) return SysError("stat " + target.executable, errno);
  const std::string dir = Directory(target.executable);
  // Staging in the program's own directory keeps the rename within one filesystem; rename cannot
  // move a file across two.
  std::string staging = dir + "/.tamrik-update-XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) return SysError("create a directory in " + dir, errno);
  const std::string file = staging + "/package";
  Error err = WritePackage(file, old.st_mode, package);
  if (!err && rename(file.c_str(), target.executable.c_str()) != 0) {
    err = SysError("replace " + target.executable, errno);
  }
  // After a successful rename there is nothing left at this path and the call does nothing; after
  // a failure it removes the package so that rmdir finds the directory empty.
  unlink(file.c_str());
  rmdir(staging.c_str());
  if (err) return err;
  SyncDirectory(dir);

  if (target.before_start) target.before_start();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(target.executable.c_str()));
  for (const std::string& arg : target.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so `rc` is what gets reported.
  if (const int rc = posix_spawn(&pid, target.executable.c_str(), nullptr, nullptr, argv.data(), environ)) {
    return SysError("start " + target.executable, rc);
  }
  // _exit does not flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace tamrik
