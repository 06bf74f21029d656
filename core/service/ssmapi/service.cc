/*
 * Builds the management service from its options, runs its HTTP server and keeps its state in a
 * cache file. NewService gives each configured server path a TrafficManager, a UserManager and an
 * APIServer, with all routes in one tree. Start restores the cache, then starts the save thread,
 * then listens. The thread saves at intervals and Close saves a last time. ticker_mu_ guards
 * closing_, and cache_mutex_ guards the text that tells whether the file is out of date.
 */
#include "core/service/ssmapi/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/adapter/inbound.h"
#include "core/common/log/logger.h"
#include "core/common/service/registry.h"
#include "core/service/ssmapi/cache.h"
#include "core/transport/tls/server.h"

namespace quorlane::ssmapi {
namespace asio = boost::asio;
namespace http = clashapi::http;
namespace fs = std::filesystem;

namespace {

// Counts made since the last successful save are lost if the process dies, so this bounds the
// usual loss to about a minute.
constexpr auto kSaveInterval = std::chrono::seconds(60);

// An IPv6 host contains colons and needs brackets to be told apart from the port.
std::string ListenAddress(const option::SSMAPIServiceOptions& options) {
  std::string host = options.listen ? options.listen->addr.to_string() : "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(options.listen_port);
}

// Reads errno, so it must run before any other call that may change it. That is why callers build
// the error before they close or unlink.
Error SystemError(const std::string& op, const std::string& path) {
  return Error::New(op + " " + path + ": " + std::strerror(errno));
}

// Writes the whole file through a temporary one beside it, flushed before
// it takes the name, so a crash leaves the old file or the new one.
Error WriteFileAtomically(const std::string& path, const std::string& data) {
  std::error_code ec;
  fs::path target(path);
  // The result is ignored here because a directory that is still missing makes the open below fail
  // with a proper message.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string temporary = path + ".tmp";
  // The temporary file sits in the target's directory, so the rename stays within one file system.
  // O_TRUNC discards what an interrupted save left behind, O_NOFOLLOW refuses a symbolic link
  // under this name, and 0600 limits a newly created file to its owner.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError("open", temporary);
  size_t written = 0;
  while (written < data.size()) {
    // A write may take only part of the data. If 4096 of 10000 bytes are taken, the next round
    // starts at offset 4096 with 5904 left.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = SystemError("write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return err;
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err = SystemError("write", temporary);
    ::unlink(temporary.c_str());
    return err;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error err = SystemError("rename", temporary);
    ::unlink(temporary.c_str());
    return err;
  }
  return {};
}

}  // namespace

Service::Service(adapter::LoggerPtr logger, std::string tag)
    : ServiceAdapter("ssm-api", std::move(tag)), logger_(std::move(logger)) {}

// Destroying a std::thread that is still joinable ends the process, so the save thread has to be
// joined here if nobody called Close. After an earlier Close this does nothing.
Service::~Service() { (void)Close(); }

Result<std::shared_ptr<adapter::Service>> NewService(const Context& ctx, adapter::LoggerPtr logger,
                                                     const std::string& tag, option::SSMAPIServiceOptions options) {
  auto service = std::make_shared<Service>(logger, tag);
  service->listen_address_ = ListenAddress(options);
  if (!options.servers || options.servers->pairs.empty()) return Error::New("missing servers");
  auto inbounds = service::FromContext<adapter::InboundManager>(ctx);
  for (size_t i = 0; i < options.servers->pairs.size(); ++i) {
    const auto& [path, inbound_tag] = options.servers->pairs[i];
    std::string position = "parse SSM server[" + std::to_string(i) + "]: ";
    // Without an inbound manager in the context, each tag counts as not found.
    auto inbound = inbounds ? inbounds->Get(inbound_tag) : nullptr;
    if (!inbound) return Error::New(position + "inbound " + inbound_tag + " not found");
    auto managed = std::dynamic_pointer_cast<adapter::ManagedSSMServer>(inbound);
    if (!managed)
      return Error::New(position + "inbound/" + inbound->Type() + "[" + inbound_tag + "] is not a SSM server");
    if (path.empty() || path.front() != '/') return Error::New(position + "server path " + path + " must begin with /");
    // Paths are compared without trailing slashes because Mount drops them too: "/ss" and "/ss/"
    // would claim the same routes.
    std::string mounted = path;
    while (mounted.size() > 1 && mounted.back() == '/') mounted.pop_back();
    for (const auto& [known, unused] : service->traffics_) {
      std::string other = known;
      while (other.size() > 1 && other.back() == '/') other.pop_back();
      if (other == mounted) return Error::New(position + "server path " + path + " is mounted twice");
    }
    auto traffic = std::make_shared<TrafficManager>();
    managed->SetTracker(traffic);
    auto users = std::make_shared<UserManager>(managed, traffic);
    auto api = std::make_unique<APIServer>(logger, traffic, users);
    api->Mount(service->routes_, path);
    // The routes point to this object. The unique_ptr keeps its address fixed while the vector
    // grows.
    service->api_servers_.push_back(std::move(api));
    // The key is the path as configured, slashes included, and it is also the endpoint's key in
    // the cache file. Changing "/ss" to "/ss/" therefore no longer matches the saved entry.
    service->traffics_[path] = traffic;
    service->users_[path] = users;
  }
  if (options.tls && options.tls->enabled) {
    QL_ASSIGN_OR_RETURN(service->tls_config_, tls::NewServerWithOptions({ctx, logger, *options.tls}));
  }
  // The cache path is set after everything that can fail. When an earlier step returns an error,
  // the discarded service runs Close and SaveCache, which does nothing without a path, so the
  // existing file is kept.
  if (!options.cache_path.empty()) {
    std::error_code ec;
    // Resolved once, so a later change of the working directory does not move the file.
    auto absolute = fs::absolute(options.cache_path, ec);
    service->cache_path_ = ec ? options.cache_path : absolute.lexically_normal().string();
  }
  return std::shared_ptr<adapter::Service>(std::move(service));
}

Error Service::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  // Loading comes before the save thread and the listener, so a save cannot replace the file with
  // empty state and requests see the restored users. A failed load is logged and does not stop the
  // start.
  if (Error err = LoadCache()) logger_->Error("load cache: ", err.Text());
  save_ticker_ = std::thread([this] { SaveLoop(); });
  http_server_ = std::make_unique<clashapi::HttpServer>(
      [this](clashapi::Exchange& exchange) -> asio::awaitable<void> {
        auto match = routes_.Find(exchange);
        switch (match.outcome) {
          case clashapi::RouteTree::Outcome::kFound:
            co_await match.route->handler(exchange);
            break;
          case clashapi::RouteTree::Outcome::kMethodNotAllowed:
            co_await exchange.Reply(clashapi::Response{http::status::method_not_allowed, 11});
            break;
          case clashapi::RouteTree::Outcome::kNotFound:
            co_await exchange.Reply(clashapi::NotFoundPage());
            break;
        }
      },
      [logger = logger_](const Error& err) { logger->Error("serve error: ", err.Text()); });
  if (tls_config_) {
    if (Error err = tls_config_->Start()) return Wrap("create TLS config", err);
    // HTTP/2 is offered first, and HTTP/1.1 stays for clients without it.
    auto protocols = tls_config_->NextProtos();
    if (std::find(protocols.begin(), protocols.end(), "h2") == protocols.end()) {
      protocols.insert(protocols.begin(), "h2");
      tls_config_->SetNextProtos(std::move(protocols));
    }
    http_server_->SetTLS(tls_config_);
  }
  return http_server_->Listen(listen_address_);
}

uint16_t Service::Port() const { return http_server_ ? http_server_->LocalEndpoint().port() : 0; }

// The lock is released during the save so that Close can set closing_ without waiting for the
// disk. The loop tests the flag again after relocking, so a Close made meanwhile is noticed before
// the next wait.
void Service::SaveLoop() {
  std::unique_lock lock(ticker_mu_);
  while (!closing_) {
    // With the predicate, true means closing and false means the interval ran out.
    if (ticker_cv_.wait_for(lock, kSaveInterval, [this] { return closing_; })) break;
    lock.unlock();
    if (Error err = SaveCache()) logger_->Error("save cache: ", err.Text());
    lock.lock();
  }
}

Error Service::Close() {
  {
    std::lock_guard lock(ticker_mu_);
    if (closing_) return {};
    closing_ = true;
  }
  ticker_cv_.notify_all();
  // The thread is joined first, so the final save below does not overlap a periodic one. It is not
  // joinable if Start did not get as far as creating it.
  if (save_ticker_.joinable()) save_ticker_.join();
  if (Error err = SaveCache()) logger_->Error("save cache: ", err.Text());
  if (http_server_) http_server_->Close();
  if (tls_config_) return tls_config_->Close();
  return {};
}

Error Service::LoadCache() {
  if (cache_path_.empty()) return {};
  std::ifstream file(cache_path_, std::ios::binary);
  if (!file) {
    // No file yet is the normal state of a first start, not an error.
    if (errno == ENOENT) return {};
    return SystemError("open", cache_path_);
  }
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  if (text.empty()) return {};
  auto decoded = DecodeCache(text);
  if (!decoded.ok()) {
    std::error_code ec;
    // Text that does not decode is removed, and the service goes on with empty state.
    fs::remove(cache_path_, ec);
    return decoded.error();
  }
  for (const auto& [path, endpoint] : decoded->cache) {
    auto traffic = traffics_.find(path);
    // An endpoint that is no longer configured is skipped. SaveCache builds its text from
    // traffics_ alone, so the entry disappears from the file with the next write.
    if (traffic == traffics_.end()) continue;
    traffic->second->Restore(endpoint.global, endpoint.user_figures);
    users_[path]->Restore(endpoint.users);
  }
  // With a clear key in the file, last_saved_cache_ stays unset, so the next save finds a
  // difference and rewrites the file with sealed keys.
  if (!decoded->clear_keys) {
    auto plain = EncodeCache(decoded->cache, false);
    std::lock_guard lock(cache_mutex_);
    if (plain.ok()) last_saved_cache_ = std::move(*plain);
  }
  return decoded->unsealed;
}

Error Service::SaveCache() {
  if (cache_path_.empty()) return {};
  Cache cache;
  for (const auto& [path, traffic] : traffics_) {
    EndpointCache& endpoint = cache[path];
    endpoint.global = traffic->ReadGlobal(false);
    endpoint.user_figures = traffic->UserFigures();
    endpoint.users = users_[path]->Stored();
  }
  // Two sealed texts of the same state differ, so the clear form is compared first and sealing is
  // done only when there is something to write.
  QL_ASSIGN_OR_RETURN(auto plain, EncodeCache(cache, false));
  std::lock_guard lock(cache_mutex_);
  if (plain == last_saved_cache_) return {};
  QL_ASSIGN_OR_RETURN(auto text, EncodeCache(cache));
  if (Error err = WriteFileAtomically(cache_path_, text)) return err;
  // Updated only after the write succeeded, so a failed save is tried again at the next interval.
  last_saved_cache_ = std::move(plain);
  return {};
}

}  // namespace quorlane::ssmapi
