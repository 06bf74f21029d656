/*
 * Runs one core at a time and walks it through idle, starting, started, stopping and fatal.
 * StartOrReloadService parses a configuration, builds a core with NewInstance, hooks it to the
 * wrapper's queues and starts it; CloseService takes it down. lifecycle_access_ serialises those
 * two, while service_access_ guards the status and the instance pointer; where both are held,
 * lifecycle_access_ is taken first. Each status change is also queued for subscribers, which
 * WaitForStarted relies on. CheckConfig and FormatConfig work on contexts of their own and leave
 * the running core alone.
 */
#include "core/daemon/started_service.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "core/adapter/manager_util.h"
#include "core/adapter/registries.h"
#include "core/common/service/registry.h"
#include "core/kellu/services.h"
#include "core/daemon/subscription_guard.h"
#include "core/include/hooks.h"
#include "core/include/registry.h"
#include "core/log/default.h"
#include "core/option/options.h"
#include "core/option/tun.h"

namespace quorlane::daemon {

// An empty tag the constructor asks for, so that make_shared can call it while NewStartedService
// remains the way in. Shared ownership matters because NewInstance uses weak_from_this.
struct StartedService::Private {};

namespace {

// The core's platform writer: forwards to the wrapper without keeping it
// alive, so a held core never holds its wrapper.
class LogForwarder final : public log::PlatformWriter {
 public:
  explicit LogForwarder(std::weak_ptr<StartedService> service) : service_(std::move(service)) {}
  void WriteMessage(log::Level level, std::string message) override {
    // The lock keeps the wrapper alive for this one call; once it is gone the line is dropped.
    if (auto service = service_.lock()) service->WriteMessage(level, std::move(message));
  }

 private:
  std::weak_ptr<StartedService> service_;
};

void ReleaseUnusedMemory() { malloc_trim(0); }

template <typename T>
void Inherit(const Context& parent, const Context& child) {
  if (auto value = service::FromContext<T>(parent)) service::Register<T>(child, value);
}

// A child whose service registry is its own, so registrations stay in it.
// The registry has no parent link, so the services a host may put in the
// wrapper's context (type registries, a pause manager) are carried over.
Context ChildServices(const Context& parent) {
  Context child = parent.WithValue(std::make_shared<service::Registry>());
  Inherit<adapter::InboundRegistry>(parent, child);
  Inherit<option::InboundOptionsRegistry>(parent, child);
  Inherit<adapter::OutboundRegistry>(parent, child);
  Inherit<option::OutboundOptionsRegistry>(parent, child);
  Inherit<adapter::EndpointRegistry>(parent, child);
  Inherit<option::EndpointOptionsRegistry>(parent, child);
  Inherit<adapter::DNSTransportRegistry>(parent, child);
  Inherit<option::DNSTransportOptionsRegistry>(parent, child);
  Inherit<adapter::ServiceRegistry>(parent, child);
  Inherit<option::ServiceOptionsRegistry>(parent, child);
  Inherit<kellu::PauseManager>(parent, child);
  return child;
}

// Empties the service registry of a core that is closed or failed to
// build: its components hold the context that holds the registry.
void ReleaseServices(const Context& ctx) {
  if (auto registry = ctx.Value<service::Registry>()) registry->Clear();
}

Result<option::Options> ParseConfig(const Context& ctx, const std::string& config) {
  auto options = option::ReadConfigDocument(ctx, config);
  if (!options) return Wrap("decode config", options.error());
  return std::move(options).value();
}

}  // namespace

StartedService::StartedService(Private, Context ctx, std::shared_ptr<PlatformHandler> handler, bool debug,
                               int log_max_lines)
    : ctx_(std::move(ctx)), handler_(std::move(handler)), debug_(debug), log_max_lines_(log_max_lines) {
  status_subscriber_ = std::make_shared<observable::EventSubscriber<ServiceStatus>>(4);
  status_observer_ = std::make_unique<observable::EventObserver<ServiceStatus>>(status_subscriber_, 2);
  // A Notification only wakes its reader, which then sends the current state, so one queued entry
  // can stand for several changes.
  url_test_subscriber_ = std::make_shared<NotificationQueue>(1);
  url_test_observer_ = std::make_unique<observable::EventObserver<Notification>>(url_test_subscriber_, 1);
  clash_mode_subscriber_ = std::make_shared<NotificationQueue>(1);
  clash_mode_observer_ = std::make_unique<observable::EventObserver<Notification>>(clash_mode_subscriber_, 1);
  connection_event_subscriber_ = std::make_shared<ConnectionEventQueue>(256);
  connection_event_observer_ =
      std::make_unique<observable::EventObserver<trafficontrol::ConnectionEvent>>(connection_event_subscriber_, 64);
}

StartedService::~StartedService() {
  Close();
  // A core still held (a FATAL one, or one the host never stopped) is
  // closed so that it does not outlive its wrapper.
  if (instance_) (void)instance_->Close();
}

std::shared_ptr<StartedService> NewStartedService(Context ctx, std::shared_ptr<PlatformHandler> handler, bool debug,
                                                  int log_max_lines) {
  include::RegisterCoreHooks();
  return std::make_shared<StartedService>(StartedService::Private{}, std::move(ctx), std::move(handler), debug,
                                          log_max_lines);
}

// The caller holds service_access_ exclusively. The text survives only for kFatal, so kStarted
// with "x" stores an empty message. Queueing and storing under one lock keeps subscribers and
// status_ in step.
void StartedService::SetStatusLocked(ServiceState state, const std::string& error_text) {
  ServiceStatus next{state, state == ServiceState::kFatal ? error_text : std::string()};
  status_subscriber_->Offer(next);
  status_ = std::move(next);
}

ServiceStatus StartedService::CurrentStatus() const {
  std::shared_lock lock(service_access_);
  return status_;
}

Result<std::shared_ptr<daemon::Instance>> StartedService::NewInstance(const std::string& config,
                                                                      const OverrideOptions* override_options) {
  // A fresh registry per core, so what is registered for this one does not reach the wrapper's
  // context or the next core.
  Context ctx = ChildServices(ctx_);
  auto deprecated = std::make_shared<DeprecatedManager>();
  service::Register<deprecated::Manager>(ctx, deprecated);
  auto [instance_ctx, cancel] = include::WithRegistries(ctx).WithCancel();

  auto options = ParseConfig(instance_ctx, config);
  if (!options) {
    cancel();
    return options.error();
  }
  // Only the first TUN inbound is changed. auto_redirect is replaced, while packages are appended:
  // include_package [a] with an override of [b] becomes [a, b].
  if (override_options) {
    for (auto& inbound : options->inbounds) {
      auto* tun = inbound.options ? inbound.options->As<option::TunInboundOptions>() : nullptr;
      if (!tun) continue;
      tun->auto_redirect = override_options->auto_redirect;
      tun->include_package.insert(tun->include_package.end(), override_options->include_package.begin(),
                                  override_options->include_package.end());
      tun->exclude_package.insert(tun->exclude_package.end(), override_options->exclude_package.begin(),
                                  override_options->exclude_package.end());
      break;
    }
  }
  auto history = std::make_shared<clashapi::HistoryStorage>();
  // Registered before kellu::New, so that the core's components can find it while being built.
  service::Register<clashapi::URLTestHistoryStorage>(instance_ctx, history);
  auto instance = std::make_shared<daemon::Instance>(instance_ctx, cancel, history, deprecated);

  kellu::Options core_options;
  core_options.options = std::move(options).value();
  core_options.context = instance_ctx;
  core_options.platform_log_writer = std::make_shared<LogForwarder>(weak_from_this());
  auto core = kellu::New(std::move(core_options));
  if (!core) {
    // Cleaned up by hand, since the instance never received a core and its Close needs one.
    cancel();
    ReleaseServices(instance_ctx);
    return core.error();
  }
  instance->SetCore(*core);
  return instance;
}

Error StartedService::StartOrReloadService(const std::string& config, const OverrideOptions* override_options) {
  {
    // An early refusal: while a reload is closing the old core the status is kStopping, and a
    // second start returns here instead of queueing on lifecycle_access_.
    std::shared_lock lock(service_access_);
    if (StatusLocked() == ServiceState::kStopping) return adapter::ErrInvalid();
  }
  // Starts and stops of the wrapper never overlap: a stop waits for a start.
  std::lock_guard lifecycle(lifecycle_access_);
  std::unique_lock lock(service_access_);
  if (StatusLocked() == ServiceState::kStopping) return adapter::ErrInvalid();
  if (instance_) {
    SetStatusLocked(ServiceState::kStopping);
    auto old = instance_;
    // Released while the old core closes, so that status readers see kStopping instead of waiting;
    // lifecycle_access_ still keeps other starts and stops out.
    lock.unlock();
    (void)old->Close();
    lock.lock();
  }
  SetStatusLocked(ServiceState::kStarting);
  // Takes log_access_ inside service_access_; code holding log_access_ must therefore not ask for
  // service_access_.
  ClearLogs();
  auto built = NewInstance(config, override_options);
  if (!built) {
    SetStatusLocked(ServiceState::kFatal, built.error().Text());
    return built.error();
  }
  auto instance = *built;
  instance_ = instance;
  // Hooks go in before Start, so that events raised during the start reach the wrapper's queues.
  instance->URLTestHistory()->SetHook(url_test_subscriber_);
  if (auto controller = instance->ClashServer()) {
    controller->SetModeUpdateHook(clash_mode_subscriber_);
    if (auto tracker = controller->TrafficManager()) tracker->SetEventHook(connection_event_subscriber_);
  }
  lock.unlock();
  Error err = instance->Start();
  lock.lock();
  // CloseService is held off by lifecycle_access_, but SetError can set kFatal during the start;
  // that status is then left standing.
  if (StatusLocked() != ServiceState::kStarting) return {};
  if (err) {
    // The failed core stays in instance_ until CloseService, the next start or the destructor
    // closes it.
    SetStatusLocked(ServiceState::kFatal, err.Text());
    return err;
  }
  started_at_ = std::chrono::system_clock::now();
  SetStatusLocked(ServiceState::kStarted);
  lock.unlock();
  ReleaseUnusedMemory();
  return {};
}

Error StartedService::CloseService() {
  std::lock_guard lifecycle(lifecycle_access_);
  std::unique_lock lock(service_access_);
  auto status = StatusLocked();
  if (status == ServiceState::kFatal) {
    // What a failed build or start left behind is dead: dropping it makes
    // the wrapper idle again, so that a stop after a failure succeeds.
    auto dead = std::move(instance_);
    instance_ = nullptr;
    started_at_.reset();
    SetStatusLocked(ServiceState::kIdle);
    lock.unlock();
    if (dead) (void)dead->Close();
    ReleaseUnusedMemory();
    return {};
  }
  if (status != ServiceState::kStarting && status != ServiceState::kStarted)
    return adapter::ErrInvalid();
  SetStatusLocked(ServiceState::kStopping);
  auto instance = std::move(instance_);
  instance_ = nullptr;
  if (instance) {
    if (Error err = instance->Close()) {
      // instance_ is already empty here, so the next CloseService takes the kFatal branch with
      // nothing to close and returns to idle.
      SetStatusLocked(ServiceState::kFatal, err.Text());
      return err;
    }
  }
  started_at_.reset();
  SetStatusLocked(ServiceState::kIdle);
  lock.unlock();
  ReleaseUnusedMemory();
  return {};
}

// Ends the subscriptions for good but leaves the core running; CloseService or the destructor
// stops that.
void StartedService::Close() {
  status_subscriber_->MarkDone();
  {
    std::lock_guard lock(log_access_);
    // Set under the same lock that clears the list, so SubscribeLog cannot add a subscription that
    // would never be marked done.
    log_closed_ = true;
    for (const auto& subscription : log_subscriptions_) subscription->MarkDone();
    log_subscriptions_.clear();
  }
  url_test_subscriber_->MarkDone();
  clash_mode_subscriber_->MarkDone();
  connection_event_subscriber_->MarkDone();
}

std::shared_ptr<daemon::Instance> StartedService::Instance() const {
  std::shared_lock lock(service_access_);
  return instance_;
}

void StartedService::SetError(const Error& err) {
  {
    std::unique_lock lock(service_access_);
    SetStatusLocked(ServiceState::kFatal, err.Text());
  }
  WriteMessage(log::kLevelError, err.Text());
}

Error StartedService::StreamEnded(const StreamBase& stream) const {
  // A cancelled call is reported ahead of the wrapper's own end, so ToStatus can answer it with
  // CANCELLED.
  if (Error err = stream.Err()) return err;
  return ctx_.Err();
}

Error StartedService::SendOnNotifications(StreamBase& stream, observable::EventObserver<Notification>& observer,
                                          const std::function<Error()>& send_current) {
  QL_RETURN_IF_ERROR(WaitForStarted(stream));
  // Subscribing before the first send matters: a change in between is queued and triggers another
  // send rather than being lost.
  auto subscribed = observer.Subscribe();
  if (!subscribed) return subscribed.error();
  SubscriptionGuard<Notification> leave{observer, *subscribed};
  for (;;) {
    QL_RETURN_IF_ERROR(send_current());
    for (;;) {
      QL_RETURN_IF_ERROR(StreamEnded(stream));
      // On a timeout it loops to ask the stream again, since an ended gRPC call does not wake this
      // queue.
      if (leave.subscription->NextFor(kStreamPoll)) break;
      if (leave.subscription->Done()) return {};
    }
  }
}

// Parses and builds a full core without starting it, then closes it, so errors that show only
// while building are found too. No platform log writer is set, so the trial core is not connected
// to the wrapper's log.
Error StartedService::CheckConfig(const std::string& config) {
  Context ctx = include::WithRegistries(ChildServices(ctx_));
  auto options = ParseConfig(ctx, config);
  if (!options) return options.error();
  auto [core_ctx, cancel] = ctx.WithCancel();
  kellu::Options core_options;
  core_options.options = std::move(options).value();
  core_options.context = core_ctx;
  auto core = kellu::New(std::move(core_options));
  if (!core) {
    cancel();
    ReleaseServices(core_ctx);
    return core.error();
  }
  (void)(*core)->Close();
  cancel();
  ReleaseServices(core_ctx);
  return {};
}

Result<std::string> StartedService::FormatConfig(const std::string& config) {
  Context ctx = include::WithRegistries(ChildServices(ctx_));
  auto options = ParseConfig(ctx, config);
  if (!options) return options.error();
  auto text = option::WriteConfigDocument(ctx, *options);
  if (!text) return text.error();
  // ordered_json keeps the keys in the order written; plain json would sort them. Indent is two
  // spaces and non-ASCII text stays unescaped.
  return nlohmann::ordered_json::parse(*text).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error StartedService::WaitForStarted(StreamBase& stream) {
  // Subscribed before the status is read: a start that completes between the two steps is then
  // still noticed.
  auto subscribed = status_observer_->Subscribe();
  if (!subscribed) return subscribed.error();
  SubscriptionGuard<ServiceStatus> leave{*status_observer_, *subscribed};
  auto status = CurrentStatus().state;
  if (status == ServiceState::kStarted) return {};
  if (status != ServiceState::kStarting) return adapter::ErrInvalid();
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto next = leave.subscription->NextFor(kStreamPoll);
    if (!next) {
      if (leave.subscription->Done()) return ErrClosed();
      continue;
    }
    switch (next->state) {
      case ServiceState::kStarted:
        return {};
      case ServiceState::kFatal:
        return Error::New(next->error_message);
      case ServiceState::kStarting:
        // Inside the switch this continues the outer loop, so a queued kStarting only leads to
        // another wait.
        continue;
      default:
        return adapter::ErrInvalid();
    }
  }
}

// The state must be in the list and an instance present; with {kStarted} a wrapper still starting
// yields ErrInvalid.
Result<std::shared_ptr<daemon::Instance>> StartedService::InstanceIn(std::initializer_list<ServiceState> accepted) const {
  std::shared_lock lock(service_access_);
  for (auto status : accepted)
    if (StatusLocked() == status && instance_) return instance_;
  return adapter::ErrInvalid();
}

}  // namespace quorlane::daemon
