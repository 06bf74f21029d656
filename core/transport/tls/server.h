// TLS server configurations built from an inbound's "tls" object. The
// configuration in force is one immutable generation (its own SSL_CTX,
// certificate and client trust); reloads and setters publish a new one,
// and every handshake takes the one in force at its ClientHello.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/filewatch/watcher.h"
#include "core/option/tls.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

class TLSServerConfig {
 public:
  virtual ~TLSServerConfig() = default;
  virtual Result<TLSConnPtr> Client(network::ConnPtr conn) = 0;
  virtual std::shared_ptr<TLSServerConfig> Clone() const = 0;
  virtual Error Close() = 0;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual Result<SSL_CTX*> STDConfig() const = 0;
  // A server connection over `conn`; its handshake runs at first use.
  virtual Result<TLSConnPtr> Server(network::ConnPtr conn) = 0;
  virtual std::string ServerName() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual void SetServerName(std::string name) = 0;
  virtual Error Start() = 0;
};
using TLSServerConfigPtr = std::shared_ptr<TLSServerConfig>;

struct TLSServerBuildOptions {
  Context ctx;
  adapter::LoggerPtr logger;  // may be null
  option::InboundTLSOptions options;
  bool ktls_compatible = false;
};

class STDServerConfig final : public TLSServerConfig {
 public:
  // What a generation is built from; fixed at construction except for the
  // pieces reloads and setters replace.
  struct Settings;
  struct Generation;

  // Builds the first generation from `settings`.
  static Result<std::shared_ptr<STDServerConfig>> Make(adapter::LoggerPtr logger, Settings settings);
  STDServerConfig(adapter::LoggerPtr logger, Settings settings);
  ~STDServerConfig() override;

  Result<TLSConnPtr> Client(network::ConnPtr conn) override;
  std::shared_ptr<TLSServerConfig> Clone() const override;
  Error Close() override;
  std::vector<std::string> NextProtos() const override;
  Result<SSL_CTX*> STDConfig() const override;
  Result<TLSConnPtr> Server(network::ConnPtr conn) override;
  std::string ServerName() const override;
  void SetNextProtos(std::vector<std::string> protos) override;
  void SetServerName(std::string name) override;
  Error Start() override;

  // Re-reads one changed file and publishes a new generation; the
  // generation in force stays when it fails.
  Error CertificateUpdated(const std::string& path);
  // Parses an "ECH KEYS" text and publishes a generation with those keys;
  // on failure the keys in force stay.
  Error SetECHServerConfig(std::string_view text);

  struct Shared;

 private:
  std::shared_ptr<const Generation> Current() const;
  Error Publish(Settings settings);

  adapter::LoggerPtr logger_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<filewatch::Watcher> watcher_;
};

// Null (and no error) when "enabled" is false.
Result<TLSServerConfigPtr> NewServerWithOptions(const TLSServerBuildOptions& options);
Result<TLSServerConfigPtr> NewSTDServer(const Context& ctx, const adapter::LoggerPtr& logger,
                                        const option::InboundTLSOptions& options);

// Server and handshake within 15 s (or the caller's context).
network::Task<Result<TLSConnPtr>> ServerHandshake(Context ctx, network::ConnPtr conn, TLSServerConfig& config);

}  // namespace quorlane::tls
