// The "fakeip" DNS server: answers A and AAAA questions with addresses of
// its own ranges and never asks anybody.
#pragma once

#include "core/dns/fakeip/store.h"
#include "core/dns/transport/base.h"

namespace quorlane::dns::fakeip {

class Transport final : public TransportAdapter<adapter::FakeIPTransport> {
 public:
  Transport(std::string tag, std::shared_ptr<fakeip::Store> store, bool inet4, bool inet6);
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return store_->Close(); }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;
  std::shared_ptr<adapter::FakeIPStore> Store() override { return store_; }
  std::shared_ptr<fakeip::Store> FakeStore() { return store_; }

 private:
  std::shared_ptr<fakeip::Store> store_;
  bool inet4_, inet6_;
};

Result<adapter::DNSTransportPtr> NewTransport(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                              option::FakeIPDNSServerOptions options);

}  // namespace quorlane::dns::fakeip
