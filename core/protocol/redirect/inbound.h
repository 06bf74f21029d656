// The redirect inbound: TCP connections that a NAT rule (nftables or
// iptables REDIRECT) turned to its port. Each connection is routed to the
// destination the client meant, which the kernel's conntrack entry keeps.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/option/redirect.h"
#include "core/transport/listener/listener.h"

namespace quorlane::redirect {

class Inbound final : public adapter::Inbound,
                      public listener::StreamHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          option::RedirectInboundOptions options);

  std::string Type() const override { return "redirect"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                      adapter::CloseHandlerFunc on_close) override;

  const std::shared_ptr<listener::Listener>& Listener() const { return listener_; }

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                               const std::string&, option::RedirectInboundOptions);
  void Init();

  Context ctx_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  std::string tag_;
  option::RedirectInboundOptions options_;
  std::shared_ptr<listener::Listener> listener_;
};

// Never fails.
Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const Context& ctx, adapter::RouterPtr router,
                                                      adapter::LoggerPtr logger, const std::string& tag,
                                                      option::RedirectInboundOptions options);

}  // namespace quorlane::redirect
