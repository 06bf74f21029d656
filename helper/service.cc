#include "helper/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "helper/control_server.h"
#include "helper/files.h"
#include "helper/log.h"
#include "helper/refusal_log.h"
#include "platform/pipe.h"

namespace corvane {

using quorlane::Error;

namespace {

Error MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return quorlane::ErrnoError(errno);
  }
  return {};
}

// At connection rates the core logs a line or more per connection; the
// refusal watch takes them in batches this far apart instead of waking for
// each. A batch this large is followed at once, so that a burst does not
// fill the log subscription and lose lines.
constexpr auto kWatchBatchWait = std::chrono::milliseconds(2);
constexpr size_t kWatchBatchFull = 16;

// One per process, like the log it limits.
RefusalLog& PeerRefusals() {
  static RefusalLog log;
  return log;
}

}  // namespace

Service::Service(ServiceOptions opts, std::function<std::unique_ptr<CoreWrapper>(CoreWrapperOptions)> wrapper)
    : opts_(std::move(opts)), handler_(this) {
  auto [done, cancel] = quorlane::Context::Background().WithCancel();
  done_ = done;
  close_done_ = cancel;
  CoreWrapperOptions wo{quorlane::Context::Background(), &handler_, opts_.debug, 200};
  started_ = wrapper ? wrapper(std::move(wo)) : NewCoreWrapper(std::move(wo));
}

quorlane::Result<std::unique_ptr<Service>> Service::New(
    ServiceOptions opts, std::function<std::unique_ptr<CoreWrapper>(CoreWrapperOptions)> wrapper) {
  std::string temp = JoinPath(opts.work_dir, "temp");
  for (const std::string& dir : {opts.work_dir, temp})
    if (Error e = MakeDirs(dir)) return quorlane::Wrap("create " + dir, e);
  if (chdir(opts.work_dir.c_str()) != 0) return quorlane::Wrap("enter " + opts.work_dir, quorlane::ErrnoError(errno));
  return std::unique_ptr<Service>(new Service(std::move(opts), std::move(wrapper)));
}

Service::~Service() {
  Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
}

Error Service::Start() {
  {
    std::lock_guard lock(state_mu_);
    LoadState(opts_.work_dir, &state_);
    const RemoteConfig* remote = state_.remote ? &*state_.remote : nullptr;
    refusals_.Configure(remote);
    unreachable_.Configure(remote);
  }
  // The pipe is taken first: a pipe already served by another process
  // ends the start before anything else runs.
  QL_ASSIGN_OR_RETURN(listener_, platform::PipeListener::Listen(opts_.socket_path));
  // With a static configuration the core starts before the control server
  // is built, so its inbounds serve as early as they can; control calls
  // wait in the pipe's backlog until then.
  if (!opts_.static_config) QL_RETURN_IF_ERROR(Serve());
  watch_thread_ = std::thread([this] { WatchRefusals(); });

  bool proxy_left_on, dns_saved;
  {
    std::lock_guard lock(state_mu_);
    proxy_left_on = state_.proxy_left_on;
    dns_saved = !state_.saved_dns.empty();
  }
  if (proxy_left_on) {
    Logf("clearing the system proxy left behind by a previous run");
    if (Error e = handler_.SetSystemProxyEnabled(false)) Logf("clear stale system proxy: {}", e.Text());
  }
  if (dns_saved) {
    Logf("restoring the DNS servers left behind by a previous run");
    ReleaseDNS();
  }
  if (opts_.static_config) {
    Error started = StartCore();
    QL_RETURN_IF_ERROR(Serve());
    return started;
  }

  bool auto_connect;
  size_t gateways;
  {
    std::lock_guard lock(state_mu_);
    auto_connect = state_.auto_connect;
    gateways = state_.gateways.size();
  }
  if (auto_connect && gateways > 0) {
    if (Error e = StartCore()) Logf("auto-connect failed: {}", e.Text());
  } else if (auto_connect) {
    Logf("auto-connect is on but no gateways are stored yet; waiting for the GUI");
  } else {
    Logf("idle: auto-connect is off, waiting for the GUI");
  }
  return {};
}

Error Service::Serve() {
  control_ = NewControlServer(this);
  // The gRPC server, with its threads and timers, is built when the first
  // peer connects: a helper that no client has reached yet keeps no thread
  // of gRPC's and wakes for nothing.
  accept_thread_ = std::thread([this] {
    while (true) {
      auto fd = listener_->Accept([](uid_t uid) {
        std::string line = PeerRefusals().Refused(uid, RefusalLog::Clock::now());
        if (!line.empty()) LogLine(line);
      });
      if (!fd.ok()) {
        if (!fd.error().Is(quorlane::ErrClosed())) Logf("control server stopped: {}", fd.error().Text());
        return;
      }
      if (!grpc_server_) {
        grpc::ServerBuilder builder;
        if (grpc::Service* daemon = started_->GrpcService()) builder.RegisterService(daemon);
        builder.RegisterService(control_.get());
        grpc_server_ = builder.BuildAndStart();
        if (!grpc_server_) {
          close(*fd);
          Logf("control server stopped: listen {}: cannot start the gRPC server", opts_.socket_path);
          return;
        }
      }
      grpc::AddInsecureChannelFromFd(grpc_server_.get(), *fd);
    }
  });
  Logf("control socket ready at {} (unix socket {}, mode 0666, peers: root and login users)", opts_.socket_path,
       listener_->SocketPath());
  return {};
}

void Service::WatchRefusals() {
  while (!done_.Done()) {
    (void)started_->SubscribeLog(done_, [this](const LogBatch& batch) {
      FeedWatches(batch, refusals_, unreachable_);
      if (batch.lines.size() < kWatchBatchFull && !done_.Done()) std::this_thread::sleep_for(kWatchBatchWait);
      return true;
    });
    std::mutex m;
    std::condition_variable cv;
    auto reg = done_.OnDone([&] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(1), [&] { return done_.Done(); });
  }
}

void Service::Close() {
  std::call_once(close_once_, [this] {
    // The pipe goes first: stopping the gRPC server waits for the calls in
    // flight, and a call that waits for the core lock would never finish
    // while this close held it.
    if (listener_) listener_->Close();
    if (accept_thread_.joinable()) accept_thread_.join();
    if (grpc_server_) grpc_server_->Shutdown(std::chrono::system_clock::now());
    std::lock_guard core(core_mu_);
    if (handler_.DirtySystemProxy())
      if (Error e = handler_.SetSystemProxyEnabled(false)) Logf("disable system proxy: {}", e.Text());
    ReleaseDNS();
    (void)started_->CloseService();
    started_->Close();
    close_done_();
  });
}

Error Service::CommitStateLocked(State next, bool rebuild, bool selection) {
  QL_RETURN_IF_ERROR(SaveState(opts_.work_dir, next));
  state_ = std::move(next);
  if (rebuild) ++state_generation_;
  if (selection) selection_changed_ = true;
  return {};
}

void Service::RecordProxyLeftOn(bool on) {
  std::lock_guard lock(state_mu_);
  if (state_.proxy_left_on == on) return;
  State next = state_;
  next.proxy_left_on = on;
  if (Error e = CommitStateLocked(std::move(next))) Logf("persist system proxy flag: {}", e.Text());
}

}  // namespace corvane
