// The root certificate store of the core. Until certificate loading lands
// it checks the store name and holds no pool of its own.
#pragma once

#include <memory>
#include <mutex>

#include <openssl/x509_vfy.h>

#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/result.h"
#include "core/option/options.h"

namespace quorlane::certificate {

class Store final : public adapter::LifecycleService {
 public:
  Store(adapter::LoggerPtr logger, std::string store);

  std::string Name() const override { return "certificate"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The root pool in force; null means the system's own.
  std::shared_ptr<X509_STORE> Pool() const;

 private:
  adapter::LoggerPtr logger_;
  std::string store_;
  mutable std::mutex mu_;
  std::shared_ptr<X509_STORE> pool_;
};

// An empty name means "system"; "system", "chrome", "mozilla" and "none"
// are known, anything else fails with "unknown certificate store: NAME".
Result<std::shared_ptr<Store>> NewStore(const Context& ctx, adapter::LoggerPtr logger,
                                        const option::CertificateOptions& options);

}  // namespace quorlane::certificate
