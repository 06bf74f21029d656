/*
 * Checks the configured certificate store name and wraps it in a Store whose Start and Close
 * succeed without doing work.
 */
#include "core/common/certificate/store.h"

namespace quorlane::certificate {

Store::Store(adapter::LoggerPtr logger, std::string store) : logger_(std::move(logger)), store_(std::move(store)) {}

Error Store::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  return {};
}

Error Store::Close() { return {}; }

std::shared_ptr<X509_STORE> Store::Pool() const {
  // The pointer is copied under the lock, so the caller holds its own reference.
  std::lock_guard lock(mu_);
  return pool_;
}

Result<std::shared_ptr<Store>> NewStore(const Context&, adapter::LoggerPtr logger,
                                        const option::CertificateOptions& options) {
  // The default is filled in before the check; matching is case-sensitive.
  std::string name = options.store.empty() ? "system" : options.store;
  if (name != "system" && name != "chrome" && name != "mozilla" && name != "none")
    return Error::New("unknown certificate store: " + name);
  return std::make_shared<Store>(std::move(logger), std::move(name));
}

}  // namespace quorlane::certificate
