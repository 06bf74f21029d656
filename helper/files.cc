/*
 * Reads files through raw descriptors and works on paths as plain text: AbsolutePath puts the
 * working directory in front with JoinPath, then cleans the result without looking at the disk, so
 * symbolic links are not resolved.
 */
#include "helper/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace corvane {

using quorlane::Error;

quorlane::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quorlane::SysError("open " + path, errno);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int e = errno;
      close(fd);
      return quorlane::SysError("read " + path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

quorlane::Result<std::string> AbsolutePath(const std::string& path) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return quorlane::SysError("getwd", errno);
    full = path.empty() ? std::string(cwd) : JoinPath(cwd, path);
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    // With /home/u as current directory, "../x" becomes /home/u/../x; ".." removes u and the
    // result is /home/x. At the root ".." is dropped.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? std::string("/") : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty dir gives the bare name, which keeps it relative instead of rooting it at "/".
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace corvane
