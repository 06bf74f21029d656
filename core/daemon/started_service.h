// StartedService: runs one core instance for the helper. It builds, starts
// and stops the core, publishes its status, keeps the last log lines in a
// ring, collects deprecation notes, and answers the operations of the core
// service API. Requests arrive as plain values; the gRPC side
// (grpc_service.h) unpacks the messages and turns the plain status record
// (service_status.h) into its message. One file per concern: the
// lifecycle (started_service.cc), logs (log_stream.cc), status
// (status_stream.cc), groups (group_ops.cc), connections (connections.cc)
// and the remaining commands (commands.cc).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/common/context.h"
#include "core/common/observable/observable.h"
#include "core/daemon/controller.h"
#include "core/daemon/deprecated_manager.h"
#include "core/daemon/instance.h"
#include "core/daemon/platform_handler.h"
#include "core/daemon/service_status.h"
#include "core/daemon/stream.h"
#include "core/log/factory.h"
#include "core/log/writer.h"
#include "daemon/started_service.pb.h"

namespace quorlane::daemon {

// Adjustments applied to the first TUN inbound of a decoded configuration.
struct OverrideOptions {
  bool auto_redirect = false;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
};

// A log queue item: a line, or the marker that the ring was cleared, with
// its place in the order of ring changes. A subscriber skips the items
// that its copy of the ring already holds.
struct LogReset {};
struct LogItem {
  uint64_t seq = 0;
  std::variant<log::Entry, LogReset> value;
};

class StartedService : public log::PlatformWriter, public std::enable_shared_from_this<StartedService> {
 public:
  struct Private;
  StartedService(Private, Context ctx, std::shared_ptr<PlatformHandler> handler, bool debug, int log_max_lines);
  ~StartedService() override;

  // Lifecycle.
  Error StartOrReloadService(const std::string& config, const OverrideOptions* override_options);
  Error CloseService();
  // Ends every subscription; does not stop the core.
  void Close();
  std::shared_ptr<daemon::Instance> Instance() const;
  void SetError(const Error& err);
  void WriteMessage(log::Level level, std::string message) override;
  Error CheckConfig(const std::string& config);
  Result<std::string> FormatConfig(const std::string& config);

  // Logs (log_stream.cc).
  Error SubscribeLog(ServerStream<::daemon::Log>& stream);
  void ClearLogs();

  // Status (status_stream.cc).
  Error SubscribeServiceStatus(ServerStream<ServiceStatus>& stream);
  // Samples every `interval` (one second when none is given).
  Error SubscribeStatus(std::chrono::nanoseconds interval, ServerStream<::daemon::Status>& stream);
  Result<::daemon::StartedAt> GetStartedAt();
  Result<::daemon::DefaultLogLevel> GetDefaultLogLevel();

  // Groups (group_ops.cc).
  Error SubscribeGroups(ServerStream<::daemon::Groups>& stream);
  Error SetGroupExpand(const std::string& group, bool expand);
  Error URLTest(const std::string& tag);
  Error SelectOutbound(const std::string& group, const std::string& outbound_tag);

  // Commands (commands.cc).
  Error SubscribeClashMode(ServerStream<::daemon::ClashMode>& stream);
  Result<::daemon::ClashModeStatus> GetClashModeStatus();
  Error SetClashMode(const std::string& mode);
  Result<::daemon::SystemProxyStatus> GetSystemProxyStatus();
  Error SetSystemProxyEnabled(bool enabled);
  // `id` is the connection's UUID text; an unknown one closes nothing.
  Error CloseConnection(const std::string& id);
  Error CloseAllConnections();
  Result<::daemon::DeprecatedWarnings> GetDeprecatedWarnings();
  Error StopService();
  Error ReloadService();

  // The connection event stream (connections.cc).
  Error SubscribeConnections(std::chrono::nanoseconds interval, ServerStream<::daemon::ConnectionEvents>& stream);

  // The current status record (a copy).
  ServiceStatus CurrentStatus() const;

 private:
  void SetStatusLocked(ServiceState state, const std::string& error_text = {});
  ServiceState StatusLocked() const { return status_.state; }
  Result<std::shared_ptr<daemon::Instance>> NewInstance(const std::string& config,
                                                        const OverrideOptions* override_options);
  // Waits until the core is STARTED; fails as the status says.
  Error WaitForStarted(StreamBase& stream);
  // The held instance when the status is one of `accepted`, else "invalid argument".
  Result<std::shared_ptr<daemon::Instance>> InstanceIn(std::initializer_list<ServiceState> accepted) const;
  Result<::daemon::Groups> ReadGroups(daemon::Instance& instance) const;
  ::daemon::Status ReadStatus() const;
  // The end of a stream: its own end, the wrapper context's, or none.
  Error StreamEnded(const StreamBase& stream) const;
  // Once the core has started, calls `send_current` and calls it again after
  // every notification of `observer`, until the stream, the wrapper or the
  // observer ends.
  Error SendOnNotifications(StreamBase& stream, observable::EventObserver<Notification>& observer,
                            const std::function<Error()>& send_current);
  // Offers a log item to every subscription; `log_access_` is held.
  void OfferLogLocked(LogItem item);
  // Leaves the log stream and marks the subscription done.
  void LeaveLog(const observable::Subscription<LogItem>& subscription);

  Context ctx_;
  std::shared_ptr<PlatformHandler> handler_;
  bool debug_;
  int log_max_lines_;

  std::mutex lifecycle_access_;  // held by a whole start or stop
  mutable std::shared_mutex service_access_;
  ServiceStatus status_;
  std::shared_ptr<daemon::Instance> instance_;
  std::optional<std::chrono::system_clock::time_point> started_at_;

  std::shared_ptr<observable::EventSubscriber<ServiceStatus>> status_subscriber_;
  std::unique_ptr<observable::EventObserver<ServiceStatus>> status_observer_;
  std::mutex log_access_;
  // The last log_max_lines_ lines (every line when negative), oldest at
  // `log_oldest_`. The ring's slots are made at the first line and each
  // line is copied into its slot, whose text keeps its storage: a line kept
  // in the block its writer formatted it in would sit among the memory of
  // the connections served meanwhile, and hold a page of it resident once
  // they are gone.
  std::vector<log::Entry> log_lines_;
  size_t log_oldest_ = 0;
  size_t log_count_ = 0;
  // Files a line into the ring; `log_access_` is held.
  void KeepLogLineLocked(const log::Entry& entry);
  uint64_t log_seq_ = 0;  // of the last ring change
  // The log stream's subscriptions, fed by WriteMessage under
  // `log_access_` itself: a line reaches its readers without waking a
  // fan-out thread on the way, which would cost a thread switch per line.
  std::vector<observable::Subscription<LogItem>> log_subscriptions_;
  bool log_closed_ = false;
  std::shared_ptr<NotificationQueue> url_test_subscriber_;
  std::unique_ptr<observable::EventObserver<Notification>> url_test_observer_;
  std::shared_ptr<NotificationQueue> clash_mode_subscriber_;
  std::unique_ptr<observable::EventObserver<Notification>> clash_mode_observer_;
  std::shared_ptr<ConnectionEventQueue> connection_event_subscriber_;
  std::unique_ptr<observable::EventObserver<trafficontrol::ConnectionEvent>> connection_event_observer_;

  friend std::shared_ptr<StartedService> NewStartedService(Context, std::shared_ptr<PlatformHandler>, bool, int);
};

// Makes the wrapper: status IDLE, the five queues running. Cannot fail.
std::shared_ptr<StartedService> NewStartedService(Context ctx, std::shared_ptr<PlatformHandler> handler, bool debug,
                                                  int log_max_lines);

}  // namespace quorlane::daemon
