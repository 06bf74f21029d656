#include "helper/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "helper/files.h"
#include "helper/log.h"
#include "helper/version.h"

namespace corvane {

void SetupLogging(const std::string& work_dir, bool as_service) {
  if (!as_service) return;
  if (mkdir(work_dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string path = JoinPath(work_dir, "helper.log");
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes)
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  SetLogFd(fd);
  Logf("corvane-helper {} starting as the {} service", kHelperVersion, kServiceName);
}

}  // namespace corvane
