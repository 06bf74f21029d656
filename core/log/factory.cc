/*
 * Builds loggers that pair a tag with a shared factory, and sends their messages through one path.
 * The factory applies the context's level override, compares the result with its own level, takes
 * the time and formats the line. The line goes to the writer, then its entry to the observers,
 * then a separately formatted line to the platform writer. Loggers share ownership of the factory,
 * so it lives at least as long as they do; a log file takes lines only between Start and Close.
 */
#include "core/log/factory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorlane::log {
namespace {

constexpr size_t kEntryQueueSize = 128;
constexpr size_t kSubscriptionSize = 64;

class DefaultFactory;

class ObservableLogger final : public ContextLogger {
 public:
  ObservableLogger(std::shared_ptr<DefaultFactory> factory, std::string tag)
      : factory_(std::move(factory)), tag_(std::move(tag)) {}
  bool Wants(log::Level level) const override;
  void Log(const Context& ctx, log::Level level, std::string_view message) override;

 private:
  std::shared_ptr<DefaultFactory> factory_;
  std::string tag_;
};

// Must be owned by a shared pointer before Logger or NewLogger is called, since both use
// shared_from_this.
class DefaultFactory final : public ObservableFactory, public std::enable_shared_from_this<DefaultFactory> {
 public:
  DefaultFactory(Context ctx, Formatter formatter, std::shared_ptr<Writer> writer, std::string file_path,
                 std::shared_ptr<PlatformWriter> platform_writer, bool observable, Clock clock)
      : ctx_(std::move(ctx)),
        formatter_(std::move(formatter)),
        writer_(std::move(writer)),
        file_path_(std::move(file_path)),
        platform_writer_(std::move(platform_writer)),
        need_observable_(observable),
        clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    // Only the base time is taken over: colours and the default form stay on for the platform
    // writer even when the log file has neither.
    platform_formatter_.base_time = formatter_.base_time;
    platform_formatter_.disable_line_break = true;
    // A file path wins over a passed writer. Both members then share one object: file_ opens and
    // closes it, writer_ writes through it.
    if (!file_path_.empty()) {
      file_ = std::make_shared<FileWriter>();
      writer_ = file_;
    }
    if (!writer_) writer_ = StderrWriter();
    subscriber_ = std::make_shared<observable::EventSubscriber<Entry>>(kEntryQueueSize);
    if (need_observable_)
      observer_ = std::make_unique<observable::EventObserver<Entry>>(subscriber_, kSubscriptionSize);
  }

  quorlane::Error Start() override {
    if (!file_) return {};
    return file_->Open(file_path_);
  }

  quorlane::Error Close() override {
    std::vector<quorlane::Error> errors;
    if (file_) errors.push_back(file_->Close());
    subscriber_->MarkDone();
    // The context leads to the components whose loggers hold this factory;
    // letting go of it here lets a closed core be freed.
    ctx_ = Context();
    return Join(std::move(errors));
  }

  // Relaxed order is enough, because no other data depends on seeing the level change first.
  log::Level Level() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(log::Level level) override { level_.store(level, std::memory_order_relaxed); }

  ContextLoggerPtr Logger() override { return std::make_shared<ObservableLogger>(shared_from_this(), ""); }
  ContextLoggerPtr NewLogger(std::string tag) override {
    return std::make_shared<ObservableLogger>(shared_from_this(), std::move(tag));
  }

  Result<EntrySubscription> Subscribe() override {
    if (!observer_) return quorlane::Error::New("invalid argument");
    return observer_->Subscribe();
  }
  void UnSubscribe(const EntrySubscription& subscription) override {
    if (observer_) observer_->UnSubscribe(subscription);
  }

  bool Wants(log::Level level) const {
    // An override only makes a message less severe, so a message that is
    // already too verbose stays disabled whatever its context.
    return platform_writer_ || level <= Level();
  }

  void Log(const Context& ctx, log::Level level, std::string_view tag, std::string_view message) {
    // Done before the comparison, so the overridden level decides. Lower numbers are more severe:
    // at level INFO (4) a WARN message (3) passes and a DEBUG one (5) does not.
    level = OverrideLevelFromContext(level, ctx);
    bool enabled = level <= Level();
    if (!enabled && !platform_writer_) return;
    // Read once, so the written line, the entry and the platform line agree on the time; a dropped
    // message never reaches the clock.
    TimePoint now = clock_();
    if (enabled) {
      if (need_observable_) {
        auto [line, simple] = formatter_.FormatWithSimple(ctx, level, tag, message, now);
        Emit(level, line);
        subscriber_->Offer(Entry{level, std::move(simple)});
      } else {
        Emit(level, formatter_.Format(ctx, level, tag, message, now));
      }
    }
    if (platform_writer_)
      platform_writer_->WriteMessage(level, platform_formatter_.Format(ctx, level, tag, message, now));
  }

 private:
  // Writes the line; a panic aborts before, a fatal message exits after.
  void Emit(log::Level level, const std::string& line) {
    if (level == kLevelPanic) {
      // Goes to standard error even when the output is a file, and is flushed by hand because
      // abort need not flush streams.
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::abort();
    }
    writer_->Write(line);
    // _Exit runs no destructors or exit handlers, so the line has to be handed to the writer
    // first.
    if (level == kLevelFatal) std::_Exit(1);
  }

  Context ctx_;
  Formatter formatter_;
  Formatter platform_formatter_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<FileWriter> file_;
  std::string file_path_;
  std::shared_ptr<PlatformWriter> platform_writer_;
  bool need_observable_;
  Clock clock_;
  std::atomic<log::Level> level_{kLevelTrace};
  std::shared_ptr<observable::EventSubscriber<Entry>> subscriber_;
  std::unique_ptr<observable::EventObserver<Entry>> observer_;
};

bool ObservableLogger::Wants(log::Level level) const { return factory_->Wants(level); }

void ObservableLogger::Log(const Context& ctx, log::Level level, std::string_view message) {
  factory_->Log(ctx, level, tag_, message);
}

}  // namespace

FactoryPtr NewDefaultFactory(Context ctx, Formatter formatter, std::shared_ptr<Writer> writer, std::string file_path,
                             std::shared_ptr<PlatformWriter> platform_writer, bool observable, Clock clock) {
  return std::make_shared<DefaultFactory>(std::move(ctx), std::move(formatter), std::move(writer), std::move(file_path),
                                          std::move(platform_writer), observable, std::move(clock));
}

Result<FactoryPtr> New(Options options) {
  // Refers into `options`, whose other members are moved out below; the level is still read
  // through it afterwards.
  const option::LogOptions& log_options = options.options;
  if (log_options.disabled) return NewNOPFactory();
  std::shared_ptr<Writer> writer;
  std::string file_path;
  if (log_options.output.empty())
    writer = options.default_writer ? options.default_writer : StderrWriter();
  else if (log_options.output == "stderr")
    writer = StderrWriter();
  else if (log_options.output == "stdout")
    writer = StdoutWriter();
  else
    file_path = log_options.output;
  // Taken before the path is moved away. A file gets no colours, and no time at all unless
  // timestamps are asked for, while the console then falls back to seconds since the base time.
  bool to_file = !file_path.empty();
  Formatter formatter;
  formatter.disable_colors = log_options.DisableColor || to_file;
  formatter.disable_timestamp = to_file && !log_options.timestamp;
  formatter.full_timestamp = log_options.timestamp;
  formatter.timestamp_format = std::string(kDefaultTimestampFormat);
  formatter.base_time = options.base_time;
  auto factory =
      NewDefaultFactory(std::move(options.ctx), std::move(formatter), std::move(writer), std::move(file_path),
                        std::move(options.platform_writer), options.observable, std::move(options.clock));
  if (!log_options.level.empty()) {
    auto level = ParseLevel(log_options.level);
    // The new factory is simply dropped here; its log file is not open yet, since only Start does
    // that.
    if (!level.ok()) return Wrap("parse log level", level.error());
    factory->SetLevel(*level);
  }
  return factory;
}

}  // namespace quorlane::log
