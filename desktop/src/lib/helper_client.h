// The road from the desktop to corvane-helper: one gRPC channel over one
// fresh connection of the helper's control pipe per command, the two
// service clients over it, the request time-out, and, when no connection
// can be made, why (the helper's state, shown to the user as a native text).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "core/common/result.h"
#include "daemon/started_service.grpc.pb.h"
#include "platform/desktop/helper_pipe.h"
#include "tkproto/tamrik.grpc.pb.h"

namespace tamrik {

enum class HelperState { kReady, kNotInstalled, kNotRunning, kRestarting, kPermissionDenied, kUnreachable };

// "Unreachable": how diagnostic lines print a state.
std::string_view HelperStateName(HelperState state);
// "unreachable": how payloads carry it.
std::string_view HelperStateJson(HelperState state);
// The state's native text in the UI language; empty for kReady.
std::string HelperStateText(HelperState state);

// What the classification asks of the machine; tests replace these.
struct HelperProbes {
  std::function<bool()> exe_present = HelperExePresent;
  std::function<int()> service_state = HelperServiceState;
  std::function<PipeOpenError(const std::string& path)> open_pipe = ProbeHelperPipe;
};

struct HelperLimits {
  // Bounds opening the pipe (busy retries included) and the HTTP/2 set-up:
  // a helper that has not begun it by then is not ready.
  std::chrono::milliseconds connect{3000};
  // A call fails with CANCELLED when no response headers came within this.
  std::chrono::milliseconds request{15000};
};

// Why no connection could be made, from the pipe, the executable and the
// service; writes "helper unavailable (STATE): FAILURE" to standard error.
HelperState DiagnoseHelper(const HelperPipe& pipe, const std::string& failure, const HelperProbes& probes);

class HelperClient;

// The text of every call over a connection whose helper did not answer.
inline constexpr std::string_view kNotReadyPrefix = "Service was not ready: ";

// One command's connection: a channel over one pipe connection and both
// service clients over it. Dropping it closes the connection. A helper
// that took the connection but never began the HTTP/2 set-up leaves a
// connection without a channel, whose calls all fail with "Service was
// not ready: " and the cause.
class HelperConnection {
 public:
  HelperConnection(HelperClient& client, std::shared_ptr<grpc::Channel> channel);
  HelperConnection(HelperClient& client, std::string not_ready);

  // One unary call under the request time-out; `call` makes it on the
  // context it is given.
  grpc::Status Call(const std::function<grpc::Status(grpc::ClientContext*)>& call);

  // The first message of a server stream that `open` starts, then the
  // stream is cancelled. False when the call fails or ends first.
  template <class Message>
  bool FirstMessage(const std::function<std::unique_ptr<grpc::ClientReader<Message>>(grpc::ClientContext*)>& open,
                    Message* out);

  daemon::StartedService::Stub& daemon() { return *daemon_; }
  tamrik::TamrikControl::Stub& control() { return *control_; }

 private:
  HelperClient& client_;
  std::string not_ready_;  // empty when the channel can take calls
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<daemon::StartedService::Stub> daemon_;
  std::unique_ptr<tamrik::TamrikControl::Stub> control_;
};

// A connection, or the helper's state when none could be made.
struct ChannelOutcome {
  std::unique_ptr<HelperConnection> connection;
  HelperState state = HelperState::kReady;
};

// The process's helper client: its limits, its probes and the one timer
// thread that ends calls whose headers are late.
class HelperClient {
 public:
  explicit HelperClient(HelperLimits limits = {}, HelperProbes probes = {});
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Opens the pipe and builds the channel, or classifies the failure.
  ChannelOutcome Channel();
  // The connection, or the state's native text as the failure.
  quorlane::Result<std::unique_ptr<HelperConnection>> Connect();

  // Cancels every call in flight and makes later calls fail at once, so
  // the application can end without waiting for the helper.
  void Shutdown();

  const HelperLimits& limits() const { return limits_; }

 private:
  friend class HelperConnection;
  // A call starting on `context`: it is cancelled when its headers have not
  // come by the request time-out. 0 after Shutdown (the call must not run).
  std::uint64_t Begin(grpc::ClientContext* context);
  void HeadersArrived(std::uint64_t token);
  void End(std::uint64_t token);
  void RunTimer();

  struct LiveCall {
    grpc::ClientContext* context;
    bool awaiting_headers;
  };

  // Keeps gRPC's runtime and its event engine up for the client's life.
  // Both live only while something holds them: without this the channel of
  // each call would start them and its end would stop them, creating and
  // ending about nine threads on every call.
  struct RuntimeHold {
    RuntimeHold();
    ~RuntimeHold();
    RuntimeHold(const RuntimeHold&) = delete;
    RuntimeHold& operator=(const RuntimeHold&) = delete;
    // A channel that is never used: it holds the event engine.
    std::shared_ptr<grpc::Channel> idle;
  };

  RuntimeHold runtime_;
  HelperLimits limits_;
  HelperProbes probes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> due_;
  std::map<std::uint64_t, LiveCall> live_;
  std::uint64_t next_token_ = 1;
  bool shut_down_ = false;
  bool stopping_ = false;
  std::thread timer_;
};

template <class Message>
bool HelperConnection::FirstMessage(
    const std::function<std::unique_ptr<grpc::ClientReader<Message>>(grpc::ClientContext*)>& open, Message* out) {
  if (!not_ready_.empty()) return false;
  grpc::ClientContext context;
  const std::uint64_t token = client_.Begin(&context);
  if (token == 0) return false;
  auto reader = open(&context);
  reader->WaitForInitialMetadata();
  client_.HeadersArrived(token);
  const bool got = reader->Read(out);
  context.TryCancel();
  reader->Finish();
  client_.End(token);
  return got;
}

}  // namespace tamrik
