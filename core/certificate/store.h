// The root certificate store of the core: one base set of roots (the
// system's, the built-in Mozilla list, or none) plus extra PEM
// certificates given inline, as files or as directories of files. Files
// and directories are watched; a change rebuilds the whole pool, and a
// failed rebuild keeps the pool in force.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/adapter/root_pool.h"
#include "core/common/context.h"
#include "core/common/result.h"

namespace quorlane::filewatch {
class Watcher;
}
namespace quorlane::option {
struct CertificateOptions;
}

namespace quorlane::certificate {

class Store final : public adapter::Lifecycle, public adapter::RootPoolSource {
 public:
  Store(log::ContextLoggerPtr logger, std::string store, std::string certificate, std::vector<std::string> paths,
        std::vector<std::string> directories);
  ~Store() override;

  // At the "start" stage the watcher begins; a parent directory that cannot
  // be watched fails.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The root pool in force; never changed once published.
  std::shared_ptr<X509_STORE> Pool() const override;

  // Builds a complete new pool and publishes it; on failure the pool in
  // force stays.
  Error Update();

 private:
  friend Result<std::shared_ptr<Store>> NewStore(const Context&, log::ContextLoggerPtr, const option::CertificateOptions&);
  Result<std::shared_ptr<X509_STORE>> NewBasePool() const;

  log::ContextLoggerPtr logger_;
  std::string store_;
  std::string certificate_;
  std::vector<std::string> certificate_paths_;
  std::vector<std::string> certificate_directory_paths_;
  mutable std::shared_mutex access_;
  std::shared_ptr<X509_STORE> current_pool_;
  std::unique_ptr<filewatch::Watcher> watcher_;
};

// An empty name means "system"; "system", "mozilla" and "none" are built,
// "chrome" is not in this build, anything else fails with "unknown
// certificate store: NAME".
Result<std::shared_ptr<Store>> NewStore(const Context& ctx, log::ContextLoggerPtr logger,
                                        const option::CertificateOptions& options);

// The directory's entries sorted by name, without links to a bare name in
// the same directory (the hash links beside certificate files).
Result<std::vector<std::string>> ReadUniqueDirectoryEntries(const std::string& directory);

// The built-in Mozilla and Chrome lists, parsed anew. The Chrome list is
// empty unless the build was given a copy of the Chrome Root Store.
std::shared_ptr<X509_STORE> NewMozillaIncluded();
std::shared_ptr<X509_STORE> NewChromeIncluded();

}  // namespace quorlane::certificate
