// The Shadowsocks server-management API ("ssm-api"): an HTTP API through
// which a management system sets the users of multi-user Shadowsocks
// inbounds and reads their traffic, kept across restarts in a cache file.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/adapter/service.h"
#include "core/common/context.h"
#include "core/experimental/clashapi/http_server.h"
#include "core/option/services.h"
#include "core/service/ssmapi/api.h"

namespace quorlane::tls {
class TLSServerConfig;
}

namespace quorlane::ssmapi {

class Service final : public adapter::Service, public adapter::ServiceAdapter {
 public:
  Service(adapter::LoggerPtr logger, std::string tag);
  ~Service() override;
  std::string Type() const override { return ServiceAdapter::Type(); }
  std::string Tag() const override { return ServiceAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The listener's port once started (tests listen on port 0).
  uint16_t Port() const;

 private:
  friend Result<std::shared_ptr<adapter::Service>> NewService(const Context&, adapter::LoggerPtr, const std::string&,
                                                              option::SSMAPIServiceOptions);
  Error LoadCache();
  Error SaveCache();
  void SaveLoop();

  adapter::LoggerPtr logger_;
  std::string listen_address_;
  std::string cache_path_;
  clashapi::RouteTree routes_;
  std::map<std::string, std::shared_ptr<TrafficManager>> traffics_;
  std::map<std::string, std::shared_ptr<UserManager>> users_;
  std::vector<std::unique_ptr<APIServer>> api_servers_;
  std::unique_ptr<clashapi::HttpServer> http_server_;
  std::shared_ptr<tls::TLSServerConfig> tls_config_;  // null without TLS

  std::mutex cache_mutex_;
  std::string last_saved_cache_;  // unsealed form of what the file holds

  std::mutex ticker_mu_;
  std::condition_variable ticker_cv_;
  bool closing_ = false;
  std::thread save_ticker_;
};

Result<std::shared_ptr<adapter::Service>> NewService(const Context& ctx, adapter::LoggerPtr logger,
                                                     const std::string& tag, option::SSMAPIServiceOptions options);

}  // namespace quorlane::ssmapi
