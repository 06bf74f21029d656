// Integer socket options, as dialers and listeners set them.
#pragma once

#include <sys/socket.h>

#include <cerrno>

namespace quorlane::network {

// The errno of a failed setsockopt, 0 on success.
inline int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace quorlane::network
