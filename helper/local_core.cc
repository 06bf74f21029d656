// The wrapper this build runs the core in until the core's own service
// wrapper joins the build: one instance at a time over kellu, a status, a
// ring of the last log lines and their subscribers.
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/log/writer.h"
#include "core/option/options.h"
#include "helper/core_wrapper.h"

namespace corvane {
namespace {

using quorlane::Error;

// Runs one core instance at a time and passes its log on to subscribers. mu_ guards status_,
// error_ and instance_; log_mu_ guards ring_, subs_ and closed_. No method holds both, and
// WriteMessage takes only log_mu_, so the core can log while it is being started or closed.
class LocalCore final : public CoreWrapper, public quorlane::log::PlatformWriter {
 public:
  explicit LocalCore(CoreWrapperOptions o) : opts_(std::move(o)) {}

  Error StartOrReloadService(const std::string& document) override {
    std::shared_ptr<quorlane::kellu::Kellu> old;
    {
      std::lock_guard lock(mu_);
      if (status_ == CoreStatus::kStopping) return Error::New("invalid argument");
      old = std::move(instance_);
      // With an old instance to close, kStopping makes other start and close calls fail until that
      // is done.
      if (old) status_ = CoreStatus::kStopping;
    }
    // Closed outside mu_, so that Status and the other getters are not blocked meanwhile. The old
    // instance goes before the new document is read, so a document that fails to parse leaves no
    // service running.
    if (old) (void)old->Close();
    {
      std::lock_guard lock(mu_);
      status_ = CoreStatus::kStarting;
      error_.clear();
    }
    // The log starts afresh with each start; subscribers learn of it through their reset flag.
    ClearRing();
    quorlane::Context ctx = quorlane::include::WithRegistries(opts_.base);
    auto options = quorlane::option::ReadConfigDocument(ctx, document);
    if (!options.ok()) return Fatal(options.error());
    quorlane::kellu::Options ko;
    ko.options = std::move(*options);
    ko.context = ctx;
    ko.platform_log_writer = self_;
    auto instance = quorlane::kellu::New(std::move(ko));
    if (!instance.ok()) return Fatal(instance.error());
    {
      std::lock_guard lock(mu_);
      // Stored before Start, so the instance is already reachable while the status is kStarting.
      // If Start fails it stays stored, and the next StartOrReloadService closes it.
      instance_ = *instance;
    }
    if (Error e = (*instance)->Start()) return Fatal(e);
    std::lock_guard lock(mu_);
    status_ = CoreStatus::kStarted;
    return {};
  }

  Error CloseService() override {
    std::shared_ptr<quorlane::kellu::Kellu> inst;
    {
      std::lock_guard lock(mu_);
      if (status_ != CoreStatus::kStarting && status_ != CoreStatus::kStarted) return Error::New("invalid argument");
      status_ = CoreStatus::kStopping;
      inst = std::move(instance_);
    }
    // A close during kStarting may come before an instance is stored; there is then nothing to
    // close and it counts as success.
    Error e = inst ? inst->Close() : Error{};
    std::lock_guard lock(mu_);
    if (e) {
      status_ = CoreStatus::kFatal;
      error_ = e.Text();
      return e;
    }
    status_ = CoreStatus::kIdle;
    return {};
  }

  CoreStatus Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ErrorMessage() const override {
    std::lock_guard lock(mu_);
    return error_;
  }
  bool HasInstance() const override {
    std::lock_guard lock(mu_);
    return instance_ != nullptr;
  }

  // Blocks the caller until Close is called, ctx ends or `send` returns false. Only Close gives a
  // result without an error.
  Error SubscribeLog(const quorlane::Context& ctx, const std::function<bool(const LogBatch&)>& send) override {
    auto sub = std::make_shared<Subscriber>();
    LogBatch first{{}, true};
    {
      std::lock_guard lock(log_mu_);
      if (closed_) return {};
      // The copy of the ring and the registration share one lock, so a line written meanwhile is
      // either in the first batch or in the queue, neither lost nor sent twice.
      first.lines.assign(ring_.begin(), ring_.end());
      subs_.push_back(sub);
    }
    auto wake = ctx.OnDone([this] { log_cv_.notify_all(); });
    Error result;
    if (!send(first)) result = Error::New("send failed");
    std::unique_lock lock(log_mu_);
    while (!result) {
      log_cv_.wait(lock, [&] { return closed_ || ctx.Done() || !sub->pending.empty() || sub->reset; });
      if (closed_) break;
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      // ClearRing empties the queue when it sets reset, so the lines in a batch marked reset all
      // came after the clearing. Such a batch can also have no lines.
      LogBatch batch{std::vector<std::string>(sub->pending.begin(), sub->pending.end()), sub->reset};
      sub->pending.clear();
      sub->reset = false;
      // `send` runs unlocked, so a slow subscriber does not hold up WriteMessage; new lines gather
      // in its queue for the next batch.
      lock.unlock();
      if (!send(batch)) result = Error::New("send failed");
      lock.lock();
    }
    // The lock is held here on every way out of the loop, also when the first send failed and the
    // loop never ran.
    subs_.remove(sub);
    return result;
  }

  void Close() override {
    std::lock_guard lock(log_mu_);
    closed_ = true;
    log_cv_.notify_all();
  }

  void WriteMessage(quorlane::log::Level, std::string message) override {
    // The handler is called before log_mu_ is taken, so its work does not delay other users of the
    // log.
    if (opts_.debug && opts_.handler) opts_.handler->WriteDebugMessage(message);
    std::lock_guard lock(log_mu_);
    ring_.push_back(message);
    while (ring_.size() > opts_.log_lines) ring_.pop_front();
    for (auto& s : subs_)
      if (s->pending.size() < kQueueLines) s->pending.push_back(message);  // a full queue drops the line
    log_cv_.notify_all();
  }

  std::shared_ptr<LocalCore> self_;  // handed to the core as its log sink

 private:
  // Limit per subscriber: with 128 lines waiting, the next one is missing for that subscriber only
  // and still enters the ring.
  static constexpr size_t kQueueLines = 128;
  struct Subscriber {
    std::deque<std::string> pending;
    bool reset = false;
  };

  Error Fatal(const Error& e) {
    std::lock_guard lock(mu_);
    status_ = CoreStatus::kFatal;
    error_ = e.Text();
    return e;
  }
  void ClearRing() {
    std::lock_guard lock(log_mu_);
    ring_.clear();
    for (auto& s : subs_) {
      s->pending.clear();
      s->reset = true;
    }
    log_cv_.notify_all();
  }

  CoreWrapperOptions opts_;
  mutable std::mutex mu_;
  CoreStatus status_ = CoreStatus::kIdle;
  std::string error_;
  std::shared_ptr<quorlane::kellu::Kellu> instance_;

  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::deque<std::string> ring_;
  std::list<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
};

// Keeps the shared core object alive as long as the unique handle.
class LocalCoreHandle final : public CoreWrapper {
 public:
  explicit LocalCoreHandle(std::shared_ptr<LocalCore> c) : c_(std::move(c)) {}
  // self_ makes the core own itself, so without this reset it would never be freed. c_ still holds
  // it here and lets go after the body.
  ~LocalCoreHandle() override { c_->self_.reset(); }
  Error StartOrReloadService(const std::string& d) override { return c_->StartOrReloadService(d); }
  Error CloseService() override { return c_->CloseService(); }
  CoreStatus Status() const override { return c_->Status(); }
  std::string ErrorMessage() const override { return c_->ErrorMessage(); }
  bool HasInstance() const override { return c_->HasInstance(); }
  Error SubscribeLog(const quorlane::Context& ctx, const std::function<bool(const LogBatch&)>& s) override {
    return c_->SubscribeLog(ctx, s);
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<LocalCore> c_;
};

}  // namespace

std::unique_ptr<CoreWrapper> NewCoreWrapper(CoreWrapperOptions options) {
  auto core = std::make_shared<LocalCore>(std::move(options));
  core->self_ = core;
  return std::make_unique<LocalCoreHandle>(core);
}

}  // namespace corvane
