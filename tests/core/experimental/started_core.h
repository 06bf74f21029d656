// A core built from a configuration document with this build's
// controller and cache file, started and closed the way the service
// wrapper does it; tests reach the controller and the cache file through
// the core's own service registry.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/adapter/cache_file.h"
#include "core/common/service/registry.h"
#include "core/experimental/cachefile/cache_file.h"
#include "core/experimental/clashapi/server.h"
#include "core/include/registry.h"
#include "core/kellu/hooks.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"

namespace quorlane::experimental_testing {

// Binds the controller and cache-file constructors while it lives and puts
// the earlier ones back: other tests in the same process check a core
// built without them.
class CoreHooks {
 public:
  CoreHooks() : clash_(kellu::GetClashServerConstructor()), cache_file_(kellu::GetCacheFileConstructor()) {
    kellu::SetClashServerConstructor(clashapi::NewServer);
    kellu::SetCacheFileConstructor(cachefile::NewService);
  }
  ~CoreHooks() {
    kellu::SetClashServerConstructor(clash_);
    kellu::SetCacheFileConstructor(cache_file_);
  }
  CoreHooks(const CoreHooks&) = delete;
  CoreHooks& operator=(const CoreHooks&) = delete;

 private:
  kellu::ClashServerConstructor clash_;
  kellu::CacheFileConstructor cache_file_;
};

// A document whose log goes to "core.log" and whose cache file is
// "cache.db", both in `dir`, with a controller made of the members
// `clash_api` (JSON object members without braces) and the top-level
// members `more`.
inline std::string CoreDocument(const std::string& dir, const std::string& clash_api, const std::string& more = "") {
  return R"({"log": {"level": "debug", "output": ")" + dir + R"(/core.log"},)" + (more.empty() ? "" : more + ",") +
         R"("experimental": {"clash_api": {)" + clash_api + R"(}, "cache_file": {"enabled": true, "path": ")" + dir +
         R"(/cache.db"}}})";
}

class StartedCore {
 public:
  ~StartedCore() { (void)Close(); }

  // Decodes, creates and starts a core; an empty error when it runs.
  // Type registries already in `base` replace this build's.
  Error Start(const std::string& document, const quorlane::Context& base = quorlane::Context()) {
    auto ctx = include::WithRegistries(base);
    auto options = option::ReadConfigDocument(ctx, document);
    if (!options) return options.error();
    kellu::Options o;
    o.options = std::move(options).value();
    o.context = ctx;
    auto core = kellu::New(std::move(o));
    if (!core) return core.error();
    core_ = *core;
    if (Error err = core_->Start()) {
      // A core that failed to start is closed and freed like any other.
      (void)Close();
      return err;
    }
    return {};
  }

  // Closes and frees the core.
  Error Close() {
    if (!core_) return {};
    Error err = core_->Close();
    core_.reset();
    return err;
  }

  bool running() const { return core_ != nullptr; }
  kellu::Kellu& core() { return *core_; }
  std::shared_ptr<clashapi::Server> server() {
    return std::dynamic_pointer_cast<clashapi::Server>(service::FromContext<adapter::ClashServer>(core_->Ctx()));
  }
  std::shared_ptr<adapter::CacheFile> cache() { return service::FromContext<adapter::CacheFile>(core_->Ctx()); }
  // "127.0.0.1:port" of the controller, empty when it does not listen.
  std::string Base() {
    auto server = this->server();
    auto endpoint = server ? server->ListenEndpoint() : std::nullopt;
    return endpoint ? endpoint->address().to_string() + ":" + std::to_string(endpoint->port()) : "";
  }

 private:
  CoreHooks hooks_;
  std::shared_ptr<kellu::Kellu> core_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace quorlane::experimental_testing
