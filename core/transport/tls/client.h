// TLS client configurations built from an outbound's "tls" object, and
// the time-limited client handshake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/option/tls.h"
#include "core/transport/tls/settings.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// Writes the 32-byte legacy session ID of a ClientHello: `session_id` lies
// inside `hello` (the handshake message as it will be sent) and is all zero
// on entry, so the ID may sign the hello it is part of.
using SessionIDGenerator = std::function<Error(std::span<std::byte> hello, std::span<std::byte> session_id)>;

class TLSClientConfig {
 public:
  virtual ~TLSClientConfig() = default;
  // A client connection over `conn`, not yet handshaken.
  virtual Result<TLSConnPtr> Client(network::ConnPtr conn) = 0;
  virtual std::shared_ptr<TLSClientConfig> Clone() const = 0;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual Result<SSL_CTX*> STDConfig() const = 0;
  // The name sent; empty with "disable_sni".
  virtual std::string ServerName() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual void SetServerName(std::string name) = 0;
  // A handshaken connection over `conn`: Client, then its handshake within
  // `ctx`. A configuration with work of its own before the handshake (the
  // ECH fetch) replaces it.
  virtual network::Task<Result<TLSConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn);
  // Only a configuration that builds its own ClientHello takes a session ID
  // generator for its later handshakes; the others answer false.
  virtual bool SetSessionIDGenerator(SessionIDGenerator) { return false; }
};
using TLSClientConfigPtr = std::shared_ptr<TLSClientConfig>;

// A configuration that can carry an Encrypted Client Hello list.
class ECHCapableConfig : public TLSClientConfig {
 public:
  virtual std::vector<uint8_t> ECHConfigList() const = 0;
  virtual void SetECHConfigList(std::vector<uint8_t> list) = 0;
};

struct TLSClientBuildOptions {
  Context ctx;
  adapter::LoggerPtr logger;  // may be null
  std::string server_address;
  option::OutboundTLSOptions options;
  bool ktls_compatible = false;
};

// The standard client on OpenSSL; with an Encrypted Client Hello list
// (which OpenSSL cannot send) its connections run on the core's own engine
// with a plain hello profile.
class STDClientConfig final : public ECHCapableConfig {
 public:
  struct Fragment {
    bool packets = false;
    bool records = false;
    std::chrono::nanoseconds fallback_delay{0};
  };
  STDClientConfig(Context ctx, SSLCtxPtr ssl_ctx, std::string server_name, std::shared_ptr<const PeerPolicy> policy,
                  std::vector<std::string> alpn, Fragment fragment);

  Result<TLSConnPtr> Client(network::ConnPtr conn) override;
  std::shared_ptr<TLSClientConfig> Clone() const override;
  std::vector<std::string> NextProtos() const override;
  Result<SSL_CTX*> STDConfig() const override { return ssl_ctx_.get(); }
  std::string ServerName() const override;
  void SetNextProtos(std::vector<std::string> protos) override;
  void SetServerName(std::string name) override;
  std::vector<uint8_t> ECHConfigList() const override;
  void SetECHConfigList(std::vector<uint8_t> list) override;

  const PeerPolicy& Policy() const { return *policy_; }
  // What its ECH hellos (on the engine) offer of versions and suites.
  void SetHelloLimits(HelloLimits limits) { limits_ = std::move(limits); }

 private:
  Context ctx_;
  SSLCtxPtr ssl_ctx_;  // never changed once built; shared by clones
  mutable std::mutex mu_;
  std::string server_name_;
  std::shared_ptr<const PeerPolicy> policy_;
  std::vector<std::string> alpn_;
  std::vector<uint8_t> ech_config_list_;
  Fragment fragment_;
  HelloLimits limits_;  // set while the configuration is built
};

// Null (and no error) when "enabled" is false.
Result<TLSClientConfigPtr> NewClientWithOptions(const TLSClientBuildOptions& options);
Result<TLSClientConfigPtr> NewSTDClient(const Context& ctx, const adapter::LoggerPtr& logger,
                                        const std::string& server_address, const option::OutboundTLSOptions& options);

// Client and handshake within 15 s (or the caller's context).
network::Task<Result<TLSConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn, TLSClientConfig& config);

// Warnings shared by the client and server builders.
void WarnKernelTLS(const adapter::LoggerPtr& logger, bool kernel_tx, bool kernel_rx, bool ktls_compatible);

}  // namespace quorlane::tls
