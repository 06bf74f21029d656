/*
 * Builds the fake-IP server from its options and answers address questions out of the store it
 * owns jointly with its callers. NewTransport checks the ranges and turns their presence into two
 * family flags; Exchange consults those flags before asking the store for an address, so Create
 * runs just for configured families.
 */
#include "core/dns/fakeip/transport.h"

namespace quorlane::dns::fakeip {

Transport::Transport(std::string tag, std::shared_ptr<fakeip::Store> store, bool inet4, bool inet6)
    : TransportAdapter("fakeip", std::move(tag)), store_(std::move(store)), inet4_(inet4), inet6_(inet6) {}

Error Transport::Start(adapter::StartStage stage) {
  // Other stages succeed without touching the store, so its saved position is not restored again
  // at each one.
  if (stage != adapter::StartStage::kStart) return {};
  return store_->Start();
}

network::Task<Result<adapter::DNSMessage>> Transport::Exchange(Context, adapter::DNSMessage query) {
  Question q;
  if (!ReadQuestion(query, q)) co_return Error::New("dns: bad query");
  if (q.type != kTypeA && q.type != kTypeAAAA) co_return Error::New("only IP queries are supported by fakeip");
  const bool v6 = q.type == kTypeAAAA;
  // With only inet4_range set, an AAAA question gets a success status rather than an error, and no
  // address is allocated for it.
  if ((v6 && !inet6_) || (!v6 && !inet4_)) co_return FixedResponseStatus(query, kRcodeSuccess);
  auto address = store_->Create(FqdnToDomain(q.Text()), v6);
  if (!address) co_return address.error();
  Address one[] = {*address};
  // A DNS message starts with its two-byte ID, repeated here so the asker can match the answer.
  co_return FixedResponse(Get16(query.data()), q, one, 600);
}

Result<adapter::DNSTransportPtr> NewTransport(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                              option::FakeIPDNSServerOptions options) {
  if (!options.inet4_range && !options.inet6_range)
    return Error::New("at least one of inet4_range or inet6_range must be set");
  // A range of the other family would hand out addresses nobody can reach.
  if (options.inet4_range && !options.inet4_range->prefix.addr.is_v4())
    return Error::New("inet4_range must be an IPv4 prefix");
  if (options.inet6_range && !options.inet6_range->prefix.addr.is_v6())
    return Error::New("inet6_range must be an IPv6 prefix");
  std::optional<option::Prefix> v4, v6;
  if (options.inet4_range) v4 = options.inet4_range->prefix;
  if (options.inet6_range) v6 = options.inet6_range->prefix;
  auto store = std::make_shared<fakeip::Store>(ctx, std::move(logger), v4, v6);
  return adapter::DNSTransportPtr(std::make_shared<Transport>(tag, std::move(store), v4.has_value(), v6.has_value()));
}

}  // namespace quorlane::dns::fakeip
