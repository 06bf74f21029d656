/*
 * Shuts a directory tree off from everyone but root, working through open descriptors. The
 * directory is made if needed and set to root and 0700 first, then a recursive walk visits what
 * lies below. A failure on the directory itself ends the call, while failures below it are
 * gathered as texts and the walk goes on.
 */
#include "platform/work_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

using quorlane::Error;

// Recursion makes the parents first: for /a/b/c with only /a present, /a/b is made with 0755 and
// then c with `mode`. A slash at position 0 ends the climb, since the root needs no making.
Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return quorlane::SysError("mkdir " + dir, ENOTDIR);
    return {};
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash), 0755)) return err;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return quorlane::SysError("mkdir " + dir, errno);
  return {};
}

// Root ownership and no group/other bits for one open item.
Error RestrictFd(int fd, mode_t mode) {
  if (fchown(fd, 0, 0) != 0) return quorlane::SysError("chown", errno);
  if ((mode & 077) == 0) return {};
  // 07700 keeps the owner bits and the set-id and sticky bits: 0644 becomes 0600, 0755 becomes
  // 0700.
  if (fchmod(fd, mode & 07700) != 0) return quorlane::SysError("chmod", errno);
  return {};
}

// An item opened by path only (O_PATH): change it through its /proc link,
// which names the opened inode itself, never a link target.
Error RestrictPathFd(int fd, mode_t mode) {
  if (fchownat(fd, "", 0, 0, AT_EMPTY_PATH) != 0) return quorlane::SysError("chown", errno);
  if ((mode & 077) == 0) return {};
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (chmod(proc.c_str(), mode & 07700) != 0) return quorlane::SysError("chmod", errno);
  return {};
}

void Warn(std::vector<std::string>* warnings, const std::string& path, const Error& err) {
  warnings->push_back(path + ": " + err.Text());
}

void WalkBelow(int dir_fd, const std::string& dir_path, std::vector<std::string>* warnings) {
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // dir_fd stays usable for openat and for the caller to close.
  int list_fd = dup(dir_fd);
  DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) close(list_fd);
    Warn(warnings, dir_path, quorlane::SysError("open", errno));
    return;
  }
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir_path + "/" + name;
    // O_PATH with O_NOFOLLOW gives a handle on the item itself, even for a link, and does not wait
    // on a FIFO as a real open could.
    int fd = openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Warn(warnings, path, quorlane::SysError("open", errno));
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      Warn(warnings, path, quorlane::SysError("stat", errno));
      close(fd);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      close(fd);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (Error err = RestrictPathFd(fd, st.st_mode)) Warn(warnings, path, err);
      close(fd);
      continue;
    }
    close(fd);
    // A directory is opened again for reading, because an O_PATH descriptor can neither be listed
    // nor passed to fchown. The flags make this fail if the name has become a link or a file
    // meanwhile.
    int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      Warn(warnings, path, quorlane::SysError("open", errno));
      continue;
    }
    if (fstat(sub, &st) != 0) {
      Warn(warnings, path, quorlane::SysError("stat", errno));
    } else if (Error err = RestrictFd(sub, st.st_mode)) {
      Warn(warnings, path, err);
    }
    WalkBelow(sub, path, warnings);
    close(sub);
  }
  closedir(d);
}

}  // namespace

quorlane::Result<std::vector<std::string>> SecureWorkDirectory(const std::string& dir) {
  // MakeDirs leaves an existing directory's mode alone, and mkdir is subject to the umask, so
  // owner and mode are set explicitly afterwards.
  if (Error err = MakeDirs(dir, 0700)) return err;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return quorlane::SysError("open " + dir, errno);
  Error err;
  if (fchown(fd, 0, 0) != 0) {
    err = quorlane::SysError("chown " + dir, errno);
  } else if (fchmod(fd, 0700) != 0) {
    err = quorlane::SysError("chmod " + dir, errno);
  }
  std::vector<std::string> warnings;
  if (!err) WalkBelow(fd, dir, &warnings);
  close(fd);
  if (err) return err;
  return warnings;
}

std::vector<std::string> RestrictWorkDirectoryItems(const std::string& dir) {
  std::vector<std::string> warnings;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Warn(&warnings, dir, quorlane::SysError("open", errno));
    return warnings;
  }
  WalkBelow(fd, dir, &warnings);
  close(fd);
  return warnings;
}

}  // namespace platform
