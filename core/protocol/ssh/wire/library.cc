/*
 * Holds libssh2's process-wide setup, a shared descriptor and the lookup of error texts.
 */
#include "core/protocol/ssh/wire/library.h"

#include <libssh2.h>
#include <sys/eventfd.h>

#include <mutex>

namespace quorlane::ssh {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

int PlaceholderSocket() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

std::string LastErrorText(LIBSSH2_SESSION* session, const char* fallback) {
  char* message = nullptr;
  // The final 0 leaves the message owned by the session: copy it, never free it.
  libssh2_session_last_error(session, &message, nullptr, 0);
  return message && *message ? std::string(message) : std::string(fallback);
}

}  // namespace quorlane::ssh
