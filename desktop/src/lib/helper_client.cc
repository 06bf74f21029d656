#include "desktop/src/lib/helper_client.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/src/lib/native_texts.h"

namespace tamrik {
namespace {

// Fills the scheme and authority of every request; the pipe alone decides
// where calls arrive, and a name under .invalid never resolves.
constexpr const char* kPlaceholderTarget = "helper.invalid";
// The target of the channel that only holds the runtime; it names no
// listener, should it ever be asked to connect.
constexpr const char* kIdleTarget = "unix:/dev/null";

struct StateNames {
  std::string_view name, json, key;
};

constexpr StateNames kStates[] = {
    {"Ready", "ready", ""},
    {"NotInstalled", "notInstalled", "native.helper.not_installed"},
    {"NotRunning", "notRunning", "native.helper.not_running"},
    {"Restarting", "restarting", "native.helper.restarting"},
    {"PermissionDenied", "permissionDenied", "native.helper.permission_denied"},
    {"Unreachable", "unreachable", "native.helper.unreachable"},
};

const StateNames& Names(HelperState state) { return kStates[static_cast<int>(state)]; }

}  // namespace

std::string_view HelperStateName(HelperState state) { return Names(state).name; }
std::string_view HelperStateJson(HelperState state) { return Names(state).json; }

std::string HelperStateText(HelperState state) {
  return state == HelperState::kReady ? std::string() : Localize(Names(state).key);
}

HelperState DiagnoseHelper(const HelperPipe& pipe, const std::string& failure, const HelperProbes& probes) {
  HelperState state = HelperState::kUnreachable;
  bool probe = true;
  if (!pipe.override) {
    if (!probes.exe_present()) {
      state = HelperState::kNotInstalled, probe = false;
    } else {
      switch (probes.service_state()) {
        case 0:
          state = HelperState::kNotInstalled, probe = false;
          break;
        case 1:
          break;
        case 2:
          state = HelperState::kRestarting, probe = false;
          break;
        default:
          state = HelperState::kNotRunning, probe = false;
          break;
      }
    }
  }
  if (probe) {
    switch (probes.open_pipe(pipe.path)) {
      case PipeOpenError::kNotFound:
        state = pipe.override ? HelperState::kNotRunning : HelperState::kRestarting;
        break;
      case PipeOpenError::kAccessDenied:
        state = HelperState::kPermissionDenied;
        break;
      default:
        state = HelperState::kUnreachable;
        break;
    }
  }
  std::fprintf(stderr, "helper unavailable (%s): %s\n", std::string(HelperStateName(state)).c_str(), failure.c_str());
  return state;
}

HelperConnection::HelperConnection(HelperClient& client, std::shared_ptr<grpc::Channel> channel)
    : client_(client),
      channel_(std::move(channel)),
      daemon_(daemon::StartedService::NewStub(channel_)),
      control_(tamrik::TamrikControl::NewStub(channel_)) {}

HelperConnection::HelperConnection(HelperClient& client, std::string not_ready)
    : client_(client), not_ready_(std::string(kNotReadyPrefix) + not_ready) {}

grpc::Status HelperConnection::Call(const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  if (!not_ready_.empty()) return grpc::Status(grpc::StatusCode::UNKNOWN, not_ready_);
  grpc::ClientContext context;
  const std::uint64_t token = client_.Begin(&context);
  if (token == 0) return grpc::Status(grpc::StatusCode::CANCELLED, "the application is ending");
  grpc::Status status = call(&context);
  client_.End(token);
  return status;
}

HelperClient::RuntimeHold::RuntimeHold() {
  grpc_init();
  // Channels connect only on their first call, so this one never does.
  idle = grpc::CreateChannel(kIdleTarget, grpc::InsecureChannelCredentials());
}

HelperClient::RuntimeHold::~RuntimeHold() {
  idle.reset();
  grpc_shutdown();
}

HelperClient::HelperClient(HelperLimits limits, HelperProbes probes)
    : limits_(limits), probes_(std::move(probes)), timer_([this] { RunTimer(); }) {}

HelperClient::~HelperClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  timer_.join();
}

std::uint64_t HelperClient::Begin(grpc::ClientContext* context) {
  const auto at = std::chrono::steady_clock::now() + limits_.request;
  std::lock_guard lock(mutex_);
  if (shut_down_) return 0;
  const std::uint64_t token = next_token_++;
  live_[token] = {context, true};
  const bool earliest = due_.empty() || at < due_.begin()->first;
  due_.emplace(at, token);
  if (earliest) wake_.notify_all();
  return token;
}

void HelperClient::HeadersArrived(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  if (const auto found = live_.find(token); found != live_.end()) found->second.awaiting_headers = false;
}

void HelperClient::End(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  live_.erase(token);  // its entry in due_ goes when it comes up
}

void HelperClient::Shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  for (auto& [token, call] : live_) call.context->TryCancel();
}

void HelperClient::RunTimer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto [at, token] = *due_.begin();
    if (std::chrono::steady_clock::now() < at) {
      wake_.wait_until(lock, at);
      continue;
    }
    due_.erase(due_.begin());
    // Cancelled under the lock, so the call cannot end and free its
    // context in between.
    if (const auto found = live_.find(token); found != live_.end() && found->second.awaiting_headers) {
      found->second.context->TryCancel();
      found->second.awaiting_headers = false;
    }
  }
}

ChannelOutcome HelperClient::Channel() {
  const HelperPipe pipe = HelperSocketPath();
  const auto deadline = std::chrono::steady_clock::now() + limits_.connect;
  PipeFailure failure;
  auto fd = ConnectHelperPipe(pipe, deadline, &failure);
  if (!fd.ok()) return {nullptr, DiagnoseHelper(pipe, fd.error().Text(), probes_)};
  // The pipe is open, so the helper is there: one that does not begin the
  // HTTP/2 set-up in time is not classified again, its calls fail instead.
  if (quorlane::Error err = AwaitHelperAnswer(pipe, *fd, deadline)) {
    close(*fd);
    return {std::make_unique<HelperConnection>(*this, err.Text()), HelperState::kReady};
  }
  // The channel takes the descriptor over; it has no connectivity state of
  // its own, so a connection the helper drops shows in the first call.
  auto channel = grpc::CreateInsecureChannelFromFd(kPlaceholderTarget, *fd);
  if (!channel) {
    return {nullptr, DiagnoseHelper(pipe, "no HTTP/2 channel over " + pipe.path, probes_)};
  }
  return {std::make_unique<HelperConnection>(*this, std::move(channel)), HelperState::kReady};
}

quorlane::Result<std::unique_ptr<HelperConnection>> HelperClient::Connect() {
  ChannelOutcome outcome = Channel();
  if (!outcome.connection) return quorlane::Error::New(HelperStateText(outcome.state));
  return std::move(outcome.connection);
}

}  // namespace tamrik
