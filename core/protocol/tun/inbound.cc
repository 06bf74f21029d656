/*
 * Turns tun options into an inbound, opens the TUN device with a packet stack on top of it, and
 * passes the flows the stack accepts to the router. NewInbound checks and converts the options;
 * Start then opens the device and builds the stack at kStart, and sets both running at kPostStart.
 * The inbound is also the stack's handler: PrepareConnection asks the router for an early verdict
 * on a flow, and NewStream or NewPacketFlow hands over the connection, reusing the record
 * pre-matching left if there is one. Close also copes with a start that stopped halfway.
 */
#include "core/protocol/tun/inbound.h"

#include <charconv>

#include "core/adapter/network_manager.h"
#include "core/adapter/rule.h"
#include "core/adapter/rule_set.h"
#include "core/common/service/registry.h"
#include "core/common/taskmonitor/monitor.h"
#include "core/option/migration.h"
#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun {
namespace {

constexpr auto kStepTimeout = std::chrono::seconds(10);

// An unsigned 32-bit number whose base its prefix gives.
Result<uint32_t> ParseUint32(std::string_view text) {
  // The prefix picks the base: "0x1F" leaves "1F" in base 16 and gives 31, "010" leaves "10" in
  // base 8 and gives 8. A lone "0" is too short to hold a prefix and stays decimal; stripping it
  // would leave nothing to parse.
  int base = 10;
  std::string digits(text);
  auto strip = [&](size_t n, int b) {
    base = b;
    digits = digits.substr(n);
    // Underscores may separate digits only after a base prefix.
    std::erase_if(digits, [](char c) { return c == '_'; });
  };
  if (text.size() > 1 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X')
      strip(2, 16);
    else if (p == 'o' || p == 'O')
      strip(2, 8);
    else if (p == 'b' || p == 'B')
      strip(2, 2);
    else
      strip(1, 8);
  }
  uint32_t value = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  // from_chars takes no leading space or plus sign and stops at the first character that is not a
  // digit of the base, so end has to reach last: "12a" stops after 12 and "1_000" after 1, and
  // both are refused.
  auto [end, ec] = std::from_chars(first, last, value, base);
  // A bare prefix such as "0x" leaves no digits and counts as invalid syntax; 4294967296 is one
  // past the largest value and out of range.
  if (digits.empty() || ec == std::errc::result_out_of_range)
    return Error::New("strconv.ParseUint: parsing \"" + std::string(text) + "\": " +
                      (digits.empty() ? "invalid syntax" : "value out of range"));
  if (ec != std::errc() || end != last)
    return Error::New("strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax");
  return value;
}

void SplitPrefixes(const option::OneOrMany<option::PrefixValue>& in, std::vector<corvane::platform::TunPrefix>& v4,
                   std::vector<corvane::platform::TunPrefix>& v6) {
  // The device options keep separate lists per address family. Entries are appended, so the
  // configured order holds within each family.
  for (const auto& p : in) {
    corvane::platform::TunPrefix prefix{p.prefix.addr, p.prefix.bits};
    (p.prefix.addr.is_v4() ? v4 : v6).push_back(prefix);
  }
}

template <typename T>
bool AnySet(const option::OneOrMany<T>& list) {
  return !list.empty();
}

}  // namespace

// Stops at the first malformed entry and returns its error, so a caller never gets a partial list;
// no input gives an empty list.
Result<std::vector<UIDRange>> ParseRange(const std::vector<std::string>& ranges) {
  std::vector<UIDRange> out;
  for (const auto& r : ranges) {
    // The first colon splits the entry, so "1:2:3" has the end "2:3", which the number parser
    // refuses.
    const size_t colon = r.find(':');
    if (colon == std::string::npos) return Error::New("missing ':' in range: " + r);
    if (colon == 0) return Error::New("missing range start: " + r);
    // A colon was found, so the entry is not empty and size() - 1 cannot wrap.
    if (colon == r.size() - 1) return Error::New("missing range end: " + r);
    auto start = ParseUint32(std::string_view(r).substr(0, colon));
    if (!start) return Wrap("parse range start", start.error());
    auto end = ParseUint32(std::string_view(r).substr(colon + 1));
    if (!end) return Wrap("parse range end", end.error());
    // "1000:0x7d0" becomes {1000, 2000}; the two sides may use different bases.
    out.push_back({*start, *end});
  }
  return out;
}

Inbound::Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag)
    : ctx_(ctx), router_(std::move(router)), logger_(std::move(logger)), tag_(std::move(tag)) {}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TunInboundOptions options) {
  if (AnySet(options.inet4_address) || AnySet(options.inet6_address) || AnySet(options.inet4_route_address) ||
      AnySet(options.inet6_route_address) || AnySet(options.inet4_route_exclude_address) ||
      AnySet(options.inet6_route_exclude_address))
    return Error::New("legacy tun address fields are deprecated in quorlane 1.10.0 and removed in quorlane 1.12.0");
  if (options.gso) return Error::New("GSO option in tun is deprecated in quorlane 1.11.0 and removed in quorlane 1.12.0");
  if (options.LegacySet())
    return Error::New(
        std::string("legacy inbound fields are deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, "
                    "checkout migration: ") +
        option::kInboundMigrationURL);

  // Router and logger are copied here, not moved, as the rule-set lookups and the notice callback
  // below still need them.
  auto inbound = std::make_shared<Inbound>(ctx, router, logger, tag);
  auto& tun = inbound->tun_options_;
  tun.name = options.interface_name;
  SplitPrefixes(options.address, tun.inet4_address, tun.inet6_address);
  SplitPrefixes(options.route_address, tun.inet4_route_address, tun.inet6_route_address);
  SplitPrefixes(options.route_exclude_address, tun.inet4_route_exclude_address, tun.inet6_route_exclude_address);
  for (const auto& value : options.loopback_address)
    (value.addr.is_v4() ? tun.inet4_loopback_address : tun.inet6_loopback_address).push_back(value.addr);
  // Zero means unset for the MTU, the two indexes, the UDP timeout and the output mark, and each
  // then gets its default; an explicit 0 can therefore not be configured.
  tun.mtu = options.mtu == 0 ? 65535 : options.mtu;
  tun.auto_route = options.auto_route;
  tun.table_index = options.iproute2_table_index ? static_cast<uint32_t>(options.iproute2_table_index) : 2022;
  tun.rule_index = options.iproute2_rule_index ? static_cast<uint32_t>(options.iproute2_rule_index) : 9000;
  // The callback captures the logger pointer, not the inbound, so keeping it in the inbound's own
  // options creates no reference back to the inbound.
  tun.notice = [logger](bool warning, const std::string& text) {
    if (warning)
      logger->Warn(text);
    else
      logger->Info(text);
  };

  // A single UID becomes a range that starts and ends on it: 1000 gives {1000, 1000}. Parsed
  // ranges are appended after the single ones, without sorting or merging.
  for (uint32_t uid : options.include_uid) inbound->include_uid_.push_back({uid, uid});
  auto include = ParseRange({options.include_uid_range.begin(), options.include_uid_range.end()});
  if (!include) return Wrap("parse include_uid_range", include.error());
  inbound->include_uid_.insert(inbound->include_uid_.end(), include->begin(), include->end());
  for (uint32_t uid : options.exclude_uid) inbound->exclude_uid_.push_back({uid, uid});
  auto exclude = ParseRange({options.exclude_uid_range.begin(), options.exclude_uid_range.end()});
  if (!exclude) return Wrap("parse exclude_uid_range", exclude.error());
  inbound->exclude_uid_.insert(inbound->exclude_uid_.end(), exclude->begin(), exclude->end());

  inbound->udp_timeout_ = options.udp_timeout.value.count() ? options.udp_timeout.value : std::chrono::minutes(5);
  inbound->stack_name_ = options.stack;
  // Strict routing counts only together with auto_route; set alone it is ignored, not refused.
  inbound->strict_route_ = options.auto_route && options.strict_route;
  tun.strict_route = inbound->strict_route_;
  // The core's own sockets carry the output mark, so the strict-route
  // filters know them.
  tun.own_mark = options.auto_redirect_output_mark.value ? options.auto_redirect_output_mark.value : 0x2024;

  // Tags are resolved now, so an unknown one fails creation; the addresses in the sets are read
  // later, in StartInterface.
  for (const auto& set_tag : options.route_address_set) {
    auto set = router->RuleSet(set_tag);
    if (!set) return Error::New("parse route_address_set: rule-set not found: " + set_tag);
    inbound->route_rule_set_.push_back(set);
  }
  for (const auto& set_tag : options.route_exclude_address_set) {
    auto set = router->RuleSet(set_tag);
    if (!set) return Error::New("parse route_exclude_address_set: rule-set not found: " + set_tag);
    inbound->route_exclude_rule_set_.push_back(set);
  }
  // Asking for auto_redirect ends creation with an error either way; the inner check names
  // auto_route when that is what is missing.
  if (options.auto_redirect) {
    if (!options.auto_route) return Error::New("`auto_route` is required by `auto_redirect`");
    return Wrap("initialize auto-redirect", Error::New("invalid argument"));
  }
  return std::shared_ptr<adapter::Inbound>(inbound);
}

Error Inbound::StartInterface() {
  // The picked name is stored before the options are copied below, so the device, the interface
  // monitor and the log all use the same one.
  if (tun_options_.name.empty()) tun_options_.name = corvane::platform::NextTunName();
  // The device gets the rule sets' ranges on top of the configured ones;
  // the inbound keeps only the configured ones, and the sets' ranges are
  // not held past this call.
  corvane::platform::TunOptions device_options = tun_options_;
  for (auto* sets : {&route_rule_set_, &route_exclude_rule_set_}) {
    // Comparing addresses tells which of the two lists this pass handles, and so whether its
    // ranges join the routed or the excluded ones.
    const bool include = sets == &route_rule_set_;
    const char* what = include ? "route_address_set" : "route_exclude_address_set";
    auto& v4 = include ? device_options.inet4_route_address : device_options.inet4_route_exclude_address;
    auto& v6 = include ? device_options.inet6_route_address : device_options.inet6_route_exclude_address;
    for (const auto& set : *sets) {
      const auto ip_sets = set->ExtractIPSet();
      // A set without IP ranges gets a warning and no more: the loop below adds nothing for it and
      // the start goes on.
      if (ip_sets.empty()) logger_->Warn(what, ": no destination IP CIDR rules found in rule-set: ", set->Name());
      set->IncRef();
      for (const auto& ip_set : ip_sets)
        for (const auto& [addr, bits] : ip_set->Prefixes()) (addr.is_v4() ? v4 : v6).push_back({addr, bits});
    }
  }
  // Our own adapter is never the default interface nor a socket's binding.
  auto network = service::FromContext<adapter::NetworkManager>(ctx_);
  if (network)
    if (auto interfaces = network->InterfaceMonitor()) interfaces->RegisterMyInterface(tun_options_.name);
  // This comes before the device is opened, so a mark that cannot be registered leaves no device
  // to close.
  if (strict_route_ && network)
    if (Error err = network->RegisterAutoRedirectOutputMark(tun_options_.own_mark))
      return Wrap("configure tun interface", err);
  taskmonitor::Monitor monitor(*logger_, kStepTimeout);
  monitor.Start("open interface");
  device_options.queues = StackQueues(ctx_);
  auto device = corvane::platform::TunDevice::Open(device_options);
  // Finish comes before the error check so that the monitored step ends on failure too.
  monitor.Finish();
  if (!device) return Wrap("configure tun interface", device.error());
  device_ = std::move(*device);
  logger_->Trace("creating stack");
  StackOptions stack;
  stack.ctx = ctx_;
  // The stack gets a plain pointer while device_ keeps ownership, so the device must stay alive
  // for as long as the stack uses it.
  stack.device = device_.get();
  stack.udp_timeout = udp_timeout_;
  // shared_from_this needs a shared_ptr to own the inbound already, as NewInbound arranges;
  // otherwise it throws bad_weak_ptr.
  stack.handler = std::static_pointer_cast<Handler>(shared_from_this());
  stack.logger = logger_;
  auto created = NewStack(stack_name_, std::move(stack));
  // device_ is already set when this fails, so Close still finds the device and closes it.
  if (!created) return created.error();
  stack_ = std::move(*created);
  logger_->Info("started at ", tun_options_.name);
  return {};
}

// Stages other than kStart and kPostStart succeed without doing anything. kPostStart uses stack_
// and device_ unchecked, so it must follow a kStart that succeeded.
Error Inbound::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStage::kStart) return StartInterface();
  if (stage != adapter::StartStage::kPostStart) return {};
  taskmonitor::Monitor monitor(*logger_, kStepTimeout);
  monitor.Start("starting tun stack");
  // The stack starts ahead of the device, and if it fails the device is not started.
  Error err = stack_->Start();
  monitor.Finish();
  if (err) return Wrap("starting tun stack", err);
  monitor.Start("starting tun interface");
  if (tun_options_.auto_route) {
    auto network_manager = service::FromContext<adapter::NetworkManager>(ctx_);
    if (auto interfaces = network_manager ? network_manager->InterfaceMonitor() : nullptr)
      interfaces->RegisterMyInterface(tun_options_.name);
  }
  err = device_->Start();
  monitor.Finish();
  if (err) return Wrap("starting TUN interface", err);
  return {};
}

// Each part is closed if it was created, which covers a start that failed between the two. The
// stack goes first because it was given a pointer to the device, and an error from it does not
// keep the device from being closed.
Error Inbound::Close() {
  std::vector<Error> errors;
  if (stack_) errors.push_back(stack_->Close());
  if (device_) errors.push_back(device_->Close());
  return Join(std::move(errors));
}

adapter::PreMatchResult Inbound::PrepareConnection(constant::Network network, const network::Socksaddr& source,
                                                   const network::Socksaddr& destination,
                                                   std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                   std::chrono::nanoseconds timeout) {
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound = tag_;
  metadata.EditIdentity().inbound_type = "tun";
  metadata.ip_version = destination.IsIPv6() ? 6 : 4;
  metadata.EditIdentity().network = network;
  metadata.EditIdentity().source = source;
  metadata.destination = destination;
  auto result = router_->PreMatch(metadata, std::move(route_context), timeout, false);
  // This refers into result, so result has to stay intact while err is in use.
  const Error& err = result.err;
  if (!err) return result;
  // The router reports a bypass as an error, but the caller gets a default result in its place,
  // without anything else the router's result held.
  if (adapter::IsBypassed(err)) return {};
  // Rejections are logged at trace level. Other failures get a warning for ICMP; for other
  // networks they go back in the result with no log line here.
  if (adapter::IsRejected(err))
    logger_->Trace("reject ", constant::NetworkName(network), " connection from ", source.AddrString(), " to ", destination.AddrString());
  else if (network == constant::Network::kICMP)
    logger_->Warn("link ", constant::NetworkName(network), " connection from ", source.AddrString(), " to ", destination.AddrString(), ": ",
                  err);
  return result;
}

namespace {

// What the router is told of a flow the stack accepted: the record
// pre-matching completed, or else one the router fills in.
adapter::InboundContext FlowMetadata(const std::string& tag, const network::Socksaddr& source,
                                     const network::Socksaddr& destination,
                                     std::shared_ptr<adapter::PreMatchedFlow> pre_matched) {
  // A pre-matched record replaces everything built below, so the tag and addresses are not
  // consulted then.
  if (pre_matched) return adapter::TakePreMatched(std::move(pre_matched));
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound = tag;
  metadata.EditIdentity().inbound_type = "tun";
  metadata.EditIdentity().source = source;
  metadata.destination = destination;
  return metadata;
}

}  // namespace

// Not a coroutine itself: the record is built and the log lines are written at the call, and the
// router's task is returned to the caller. ctx is moved last because the log lines need it.
network::Task<Error> Inbound::NewStream(Context ctx, network::ConnPtr conn, adapter::FlowEnds ends) {
  adapter::InboundContext metadata = FlowMetadata(tag_, ends.source, ends.destination, std::move(ends.pre_matched));
  logger_->InfoContext(ctx, "inbound connection from ", ends.source.String());
  logger_->InfoContext(ctx, "inbound connection to ", ends.destination.String());
  return router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

// Works as NewStream does: ends gives up just its pre-matched record, so both addresses are still
// there to log.
network::Task<Error> Inbound::NewPacketFlow(Context ctx, network::PacketConnPtr conn, adapter::FlowEnds ends) {
  adapter::InboundContext metadata = FlowMetadata(tag_, ends.source, ends.destination, std::move(ends.pre_matched));
  logger_->InfoContext(ctx, "inbound packet connection from ", ends.source.String());
  logger_->InfoContext(ctx, "inbound packet connection to ", ends.destination.String());
  return router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
}

}  // namespace quorlane::tun
