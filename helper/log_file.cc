/*
 * Moves the helper's log to a file for service starts only, creating the work directory first; one
 * that already exists is fine.
 */
#include "helper/log_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "helper/files.h"
#include "helper/log.h"
#include "helper/version.h"

namespace corvane {

void SetupLogging(const std::string& work_dir, bool as_service) {
  if (!as_service) return;
  if (mkdir(work_dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (!SetLogFile(JoinPath(work_dir, "helper.log"), kLogRotateBytes)) return;
  Logf("corvane-helper {} starting as the {} service", kHelperVersion, kServiceName);
}

}  // namespace corvane
