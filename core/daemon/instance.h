// One built core as the wrapper holds it, with the shared components the
// wrapper's operations read, found in the core's service registry.
#pragma once

#include <functional>
#include <memory>

#include "core/adapter/cache_file.h"
#include "core/adapter/connections.h"
#include "core/common/context.h"
#include "core/common/network/task_group.h"
#include "core/daemon/controller.h"
#include "core/daemon/deprecated_manager.h"
#include "core/experimental/clashapi/history.h"
#include "core/kellu/kellu.h"
#include "core/kellu/services.h"

namespace quorlane::daemon {

class Instance {
 public:
  Instance(Context ctx, Context::CancelFunc cancel, std::shared_ptr<clashapi::URLTestHistoryStorage> history,
           std::shared_ptr<DeprecatedManager> deprecated);
  Error Start();
  // Cancels the context, drops the history's hook, closes the core, waits
  // for the instance's own tasks and
  // empties the core's service registry, whose components hold the
  // context that holds the registry: without that a closed core would
  // keep itself alive. A second close returns "file already closed".
  Error Close();
  std::shared_ptr<kellu::Kellu> Zaz() const { return instance_; }
  std::shared_ptr<kellu::PauseManager> PauseManager() const { return pause_manager_; }

  const Context& Ctx() const { return ctx_; }
  std::shared_ptr<adapter::ConnectionManager> ConnectionManager() const { return connection_manager_; }
  std::shared_ptr<clashapi::Server> ClashServer() const { return clash_server_; }
  std::shared_ptr<adapter::CacheFile> CacheFile() const { return cache_file_; }
  std::shared_ptr<clashapi::URLTestHistoryStorage> URLTestHistory() const { return url_test_history_storage_; }
  std::shared_ptr<DeprecatedManager> Deprecated() const { return deprecated_; }
  // The wrapper's tasks on this core (URL tests); they end with the
  // instance's context and Close waits for them.
  network::TaskGroup& Tasks() { return tasks_; }

  // Set once while the instance is built; makes the core's main logger
  // the process's default logger until the instance closes.
  void SetCore(std::shared_ptr<kellu::Kellu> core);

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<kellu::Kellu> instance_;
  std::shared_ptr<adapter::ConnectionManager> connection_manager_;
  std::shared_ptr<clashapi::Server> clash_server_;
  std::shared_ptr<adapter::CacheFile> cache_file_;
  std::shared_ptr<kellu::PauseManager> pause_manager_;
  std::shared_ptr<clashapi::URLTestHistoryStorage> url_test_history_storage_;
  std::shared_ptr<DeprecatedManager> deprecated_;
  log::ContextLoggerPtr std_logger_;
  network::TaskGroup tasks_;
};

}  // namespace quorlane::daemon
