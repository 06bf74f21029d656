/*
 * Builds a root pool from a named base list plus extra PEM text, files and directories, and swaps
 * it in as a whole. NewStore checks the name, sets up a watcher if there are paths, and runs the
 * first Update, so a store it returns already has a pool. Start then sets the watcher going, and
 * its callback runs Update again on a reported change. Pool and the last step of Update share
 * access_, which guards only the current pool pointer.
 */
#include "core/certificate/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/adapter/registries.h"
#include "core/common/filewatch/watcher.h"
#include "core/common/log/logger.h"
#include "core/option/options.h"
#include "core/transport/tls/ossl.h"
#include "core/transport/tls/verify.h"

namespace quorlane::certificate {

namespace {

// The built-in lists (scripts/gen_root_list.py), each ended by nullptr.
const char* const kMozillaIncluded[] = {
#include "core/certificate/mozilla_included.inc"
};
const char* const kChromeIncluded[] = {
#include "core/certificate/chrome_included.inc"
};

// The list must end with nullptr, which is the loop's only stop; an empty list adds nothing.
std::shared_ptr<X509_STORE> NewIncludedPool(const char* const* list) {
  auto pool = tls::NewStore();
  for (; *list; ++list) tls::AddCertificates(pool.get(), *list);
  return pool;
}

// lstat looks at the link itself, where stat would follow it. A link to "root.pem" counts, one to
// "../root.pem" does not because its target holds a slash. If lstat or readlink fails, the answer
// is false and the entry stays listed.
bool IsSameDirSymlink(const std::string& directory, const std::string& name) {
  std::string path = directory + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[4096];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  // readlink writes no terminating zero, so the length has to come from n.
  return std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> ReadUniqueDirectoryEntries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return Error::New("open " + directory + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the load order repeatable.
  std::sort(names.begin(), names.end());
  std::erase_if(names, [&](const std::string& name) { return IsSameDirSymlink(directory, name); });
  return names;
}

std::shared_ptr<X509_STORE> NewMozillaIncluded() { return NewIncludedPool(kMozillaIncluded); }

std::shared_ptr<X509_STORE> NewChromeIncluded() { return NewIncludedPool(kChromeIncluded); }

Store::Store(adapter::LoggerPtr logger, std::string store, std::string certificate, std::vector<std::string> paths,
             std::vector<std::string> directories)
    : logger_(std::move(logger)),
      store_(std::move(store)),
      certificate_(std::move(certificate)),
      certificate_paths_(std::move(paths)),
      certificate_directory_paths_(std::move(directories)) {}

// Also runs after an explicit Close, so the watcher's Close can be called twice.
Store::~Store() { (void)Close(); }

Error Store::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  // Other stages do nothing, and without configured paths there is no watcher to start.
  if (stage != adapter::StartStage::kStart || !watcher_) return {};
  return watcher_->Start();
}

Error Store::Close() {
  if (watcher_) return watcher_->Close();
  return {};
}

// The caller gets its own reference, so a pool taken before a reload stays alive after Update
// replaces it.
std::shared_ptr<X509_STORE> Store::Pool() const {
  std::shared_lock lock(access_);
  return current_pool_;
}

Result<std::shared_ptr<X509_STORE>> Store::NewBasePool() const {
  if (store_ == "system") {
    // The operating system's roots: its bundle and hashed directory.
    auto pool = tls::NewStore();
    X509_STORE_set_default_paths(pool.get());
    return pool;
  }
  if (store_ == "mozilla") return NewMozillaIncluded();
  if (store_ == "chrome") return NewChromeIncluded();
  if (store_ == "none") return tls::NewStore();
  return Error::New("unknown certificate store: " + store_);
}

// Works on a private pool until the last step, so an early return leaves current_pool_ as it was.
// Inline text and named files must each yield at least one certificate; files found in directories
// need not.
Error Store::Update() {
  auto pool = NewBasePool();
  if (!pool) return pool.error();
  if (!certificate_.empty() && tls::AddCertificates(pool->get(), certificate_) == 0)
    return Error::New("invalid certificate PEM strings");
  for (const auto& path : certificate_paths_) {
    auto content = tls::ReadFile(path);
    if (!content) return content.error();
    if (tls::AddCertificates(pool->get(), *content) == 0) return Error::New("invalid certificate PEM file: " + path);
  }
  Error directory_error;
  for (const auto& directory : certificate_directory_paths_) {
    auto entries = ReadUniqueDirectoryEntries(directory);
    if (!entries) {
      // A directory that does not exist is skipped without an error. Of other failures the first
      // is remembered: the remaining directories are still read, but the new pool is not
      // published.
      struct stat st;
      bool missing = ::stat(directory.c_str(), &st) != 0 && errno == ENOENT;
      if (!missing && !directory_error)
        directory_error = Wrap("invalid certificate directory: " + directory, entries.error());
      continue;
    }
    for (const auto& name : *entries) {
      auto content = tls::ReadFile(directory + "/" + name);
      // Unreadable files and files without certificates are passed over, since a directory may
      // hold other things.
      if (content) tls::AddCertificates(pool->get(), *content);
    }
  }
  if (directory_error) return directory_error;
  // Taken only for the pointer swap, so readers do not wait for file reads and parsing.
  std::unique_lock lock(access_);
  current_pool_ = std::move(*pool);
  return {};
}

Result<std::shared_ptr<Store>> NewStore(const Context&, adapter::LoggerPtr logger,
                                        const option::CertificateOptions& options) {
  std::string name = options.store.empty() ? "system" : options.store;
  // No other list stands in for a missing Chrome Root Store.
  if (name == "chrome" && !kChromeIncluded[0]) {
    return Error::New(
        "certificate store chrome is not available in this build: it was built without a copy of the Chrome Root "
        "Store");
  }
  if (name != "system" && name != "mozilla" && name != "chrome" && name != "none")
    return Error::New("unknown certificate store: " + name);
  if (name == "system") tls::SystemRoots();
  std::string certificate = tls::JoinLines(options.certificate);
  auto store = std::make_shared<Store>(
      logger, name, std::move(certificate),
      std::vector<std::string>(options.certificate_path.begin(), options.certificate_path.end()),
      std::vector<std::string>(options.certificate_directory_path.begin(), options.certificate_directory_path.end()));
  std::vector<std::string> watched = store->certificate_paths_;
  watched.insert(watched.end(), store->certificate_directory_paths_.begin(), store->certificate_directory_paths_.end());
  if (!watched.empty()) {
    // The store owns the watcher and the watcher holds the callback, so a shared pointer here
    // would form a cycle that keeps the store alive. Once the store is gone, lock gives null and
    // the report is dropped.
    std::weak_ptr<Store> weak = store;
    store->watcher_ = std::make_unique<filewatch::Watcher>(
        std::move(watched),
        [weak](const std::string&) {
          auto self = weak.lock();
          if (!self) return;
          if (Error err = self->Update(); err && self->logger_) self->logger_->Error(Wrap("reload certificates", err));
        },
        logger);
  }
  // A failed reload is only logged because an older pool still serves. Here there is no older
  // pool, so the failure goes to the caller and no store is returned.
  if (Error err = store->Update()) return Wrap("initializing certificate store", err);
  return store;
}

}  // namespace quorlane::certificate
