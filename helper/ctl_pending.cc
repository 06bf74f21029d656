// Placeholder for the control client until it is built.
#include "helper/ctl.h"

namespace corvane {

quorlane::Error CmdCtl(const std::vector<std::string>&) {
  return quorlane::Error::New("the ctl command is not built yet");
}

}  // namespace corvane
