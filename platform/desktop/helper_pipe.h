// The client side of the helper's control pipe. A pipe path
// "\\.\pipe\NAME" is the Unix stream socket NAME in the pipe directory
// ($CORVANE_PIPE_DIR, default /run/corvane); TAMRIK_HELPER_SOCKET replaces
// the path, and any value that is not of the pipe form names a socket as it
// stands. The pipe's server must be a system service: the socket's peer
// (the process that listened) must run as uid 0, unless the override is
// present.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/common/result.h"

namespace tamrik {

inline constexpr std::string_view kHelperPipePath = "\\\\.\\pipe\\corvane-helper";
inline constexpr std::string_view kHelperSocketVariable = "TAMRIK_HELPER_SOCKET";
inline constexpr std::string_view kHelperExecutableName = "corvane-helper";

// Where the desktop finds the helper, read from the environment at each use.
struct HelperPipe {
  std::string path;       // the override's value when it is valid UTF-8, else the default
  bool override = false;  // the override variable is present at all
};
HelperPipe HelperSocketPath();

// The socket file a pipe path names.
std::string PipeSocketFile(std::string_view pipe_path);

// How an open of the pipe failed, in the terms the classification uses.
enum class PipeOpenError { kNone, kNotFound, kAccessDenied, kBusy, kOther };

struct PipeFailure {
  PipeOpenError kind = PipeOpenError::kOther;
  std::string text;
};

// Opens the pipe for the channel: a busy pipe (the server's backlog is full)
// is tried again every 50 ms until `deadline`; without the override the
// server's uid must be 0. Returns a connected, non-blocking descriptor.
quorlane::Result<int> ConnectHelperPipe(const HelperPipe& pipe, std::chrono::steady_clock::time_point deadline,
                                        PipeFailure* failure);

// Waits, at most until `deadline`, for the pipe's server to begin its side
// of the HTTP/2 connection: its first bytes can be read (they are left for
// the channel). The helper's gRPC server sends its settings as soon as it
// takes a connection, so one that sends nothing by then, or closes, cannot
// take calls; the error says which.
quorlane::Error AwaitHelperAnswer(const HelperPipe& pipe, int fd, std::chrono::steady_clock::time_point deadline);

// One open of the pipe without retry or identity check, closed at once.
PipeOpenError ProbeHelperPipe(const std::string& path);

// Whether an entry "corvane-helper" lies beside the running executable.
bool HelperExePresent();

// The helper service's state as systemd reports it: 0 no such unit, 1
// running, 2 starting or stopping, 3 stopped, anything else, or systemd
// could not be asked.
int HelperServiceState();

}  // namespace tamrik
