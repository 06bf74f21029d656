// Log factories: they start and close with the core, hold the level and
// hand out the main logger and named loggers. A factory writes every line
// to its console or file writer, to the platform writer and, when asked,
// to the observers of its entries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/common/context.h"
#include "core/common/observable/observable.h"
#include "core/common/result.h"
#include "core/log/format.h"
#include "core/common/log/logger.h"
#include "core/log/writer.h"
#include "core/option/options.h"

namespace quorlane::log {

// What observers receive: the level and the line without level and time.
struct Entry {
  log::Level level = kLevelTrace;
  std::string message;
};

using EntrySubscription = observable::Subscription<Entry>;

class Factory {
 public:
  virtual ~Factory() = default;
  virtual quorlane::Error Start() = 0;
  virtual quorlane::Error Close() = 0;
  virtual log::Level Level() const = 0;
  virtual void SetLevel(log::Level level) = 0;
  // The main logger (no tag) and a logger named `tag`.
  virtual ContextLoggerPtr Logger() = 0;
  virtual ContextLoggerPtr NewLogger(std::string tag) = 0;
};

class ObservableFactory : public Factory {
 public:
  // A queue of the entries logged from now on, ended when the factory
  // closes or the subscription is left.
  virtual Result<EntrySubscription> Subscribe() = 0;
  virtual void UnSubscribe(const EntrySubscription& subscription) = 0;
};

using FactoryPtr = std::shared_ptr<ObservableFactory>;

// Where the factory takes the time of a line from.
using Clock = std::function<TimePoint()>;

// The creation arguments of a factory from the configuration.
struct Options {
  Context ctx;
  option::LogOptions options;
  bool observable = false;
  std::shared_ptr<Writer> default_writer;  // for an empty "output"; stderr when null
  TimePoint base_time;
  std::shared_ptr<PlatformWriter> platform_writer;  // may be null
  Clock clock;                                      // the system clock when empty
};

// The factory for the configuration's log section: the one that logs
// nothing when disabled, else a default factory. Fails with
// "parse log level: unknown log level: X" for a bad level.
Result<FactoryPtr> New(Options options);

// A default factory that writes `formatter` lines to `writer`, or to the
// log file at `file_path` (opened by Start) when that is not empty.
FactoryPtr NewDefaultFactory(Context ctx, Formatter formatter, std::shared_ptr<Writer> writer, std::string file_path,
                             std::shared_ptr<PlatformWriter> platform_writer, bool observable, Clock clock = {});

// The factory that logs nothing; its loggers drop everything and it
// refuses subscriptions with "invalid argument".
FactoryPtr NewNOPFactory();

}  // namespace quorlane::log
