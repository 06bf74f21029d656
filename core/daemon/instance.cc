/*
 * Builds up and tears down one core. The constructor stores the context and its cancel function,
 * SetCore then attaches the core and looks up its components, and Start and Close use that core,
 * so SetCore must come first.
 */
#include "core/daemon/instance.h"

#include "core/adapter/clash_server.h"
#include "core/common/service/registry.h"
#include "core/log/default.h"

namespace quorlane::daemon {

Instance::Instance(Context ctx, Context::CancelFunc cancel, std::shared_ptr<clashapi::URLTestHistoryStorage> history,
                   std::shared_ptr<DeprecatedManager> deprecated)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      url_test_history_storage_(std::move(history)),
      deprecated_(std::move(deprecated)) {}

void Instance::SetCore(std::shared_ptr<kellu::Kellu> core) {
  instance_ = std::move(core);
  const Context& core_ctx = instance_->Ctx();
  connection_manager_ = service::FromContext<adapter::ConnectionManager>(core_ctx);
  clash_server_ = ResolveController(service::FromContext<adapter::ClashServer>(core_ctx));
  pause_manager_ = service::FromContext<kellu::PauseManager>(core_ctx);
  cache_file_ = service::FromContext<adapter::CacheFile>(core_ctx);
  std_logger_ = instance_->LogFactory()->Logger();
  log::SetStdLogger(std_logger_);
}

Error Instance::Start() { return instance_->Start(); }

Error Instance::Close() {
  // Cancelling first tells the tasks to end, or the wait below could block.
  if (cancel_) cancel_();
  url_test_history_storage_->Close();
  // The error is kept, not returned at once, so that the remaining cleanup still runs.
  Error err = instance_->Close();
  (void)tasks_.Wait();
  if (auto registry = instance_->Ctx().Value<service::Registry>()) registry->Clear();
  log::ReleaseStdLogger(std_logger_);
  std_logger_.reset();
  return err;
}

}  // namespace quorlane::daemon
