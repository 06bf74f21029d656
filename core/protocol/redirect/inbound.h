// The redirect inbound: TCP connections that a NAT rule (nftables or
// iptables REDIRECT) turned to its port. Each connection is routed to the
// destination the client meant, which the kernel's conntrack entry keeps.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/option/redirect.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::redirect {

class Inbound final : public listener::ListeningInbound {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          option::RedirectInboundOptions options);

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                               const std::string&, option::RedirectInboundOptions);
  void Init();
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;

  Context ctx_;
  option::RedirectInboundOptions options_;
};

// Never fails.
Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const Context& ctx, adapter::RouterPtr router,
                                                      adapter::LoggerPtr logger, const std::string& tag,
                                                      option::RedirectInboundOptions options);

}  // namespace quorlane::redirect
