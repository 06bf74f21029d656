// The SSH client library's global state and its error texts.
#pragma once

#include <string>

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace quorlane::ssh {

// Initialises the library once per process; safe from any thread.
void InitLibrary();

// A descriptor to hand the library where it asks for a socket: it only
// reads its flags, and it is already non-blocking, so the library changes
// nothing on it. All I/O goes through our own callbacks.
int PlaceholderSocket();

// The library's text for the last failure of `session`, or `fallback`
// when it has none.
std::string LastErrorText(LIBSSH2_SESSION* session, const char* fallback);

}  // namespace quorlane::ssh
