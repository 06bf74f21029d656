// Rule matching: completing the record (process, fake IP, reverse-mapped
// domain), walking the rules, and the actions that prepare a flow and let
// matching go on (route options, resolve, sniff).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/network/errors.h"
#include "core/common/quote.h"
#include "core/route/conn.h"
#include "core/route/router.h"

namespace quorlane::route {
namespace {

using network::Task;
using Kind = adapter::RuleActionKind;

// The room a stream sniff has for new bytes in one action; SniffPacket takes a buffer of this size
// for each datagram.
constexpr size_t kSniffBufferSize = 16384;
// Used when the action gives no timeout. It covers all reads of a stream sniff together, but each
// datagram of a packet sniff anew.
constexpr auto kDefaultSniffTimeout = std::chrono::milliseconds(300);

// Sets every given route option on the record; a later rule adds or
// replaces values but never turns a flag off.
void ApplyRouteOptions(adapter::InboundContext& m, const adapter::RouteOptions& o) {
  const bool overrides = o.override_address.IsValid() || o.override_port != 0;
  // Saved once, before the first override. If one rule changes port 443 to 8443 and a later one
  // changes the address, the record still holds the destination with port 443.
  if (overrides && !m.route_original_destination.IsValid()) m.route_original_destination = m.destination;
  if (o.override_address.IsValid()) {
    // An address override keeps the current port, and the port override below then applies to the
    // new address. Addresses resolved for the old destination no longer fit, so they are dropped;
    // a port override alone keeps them.
    m.destination = o.override_address.WithPort(m.destination.Port());
    m.destination_addresses.clear();
  }
  if (o.override_port != 0) m.destination = m.destination.WithPort(o.override_port);
  if (o.network_strategy) m.network_strategy = o.network_strategy;
  if (!o.network_type.empty()) m.network_type = o.network_type;
  if (!o.fallback_network_type.empty()) m.fallback_network_type = o.fallback_network_type;
  if (o.fallback_delay.count() != 0) m.fallback_delay = o.fallback_delay;
  if (o.udp_disable_domain_unmapping) m.udp_disable_domain_unmapping = true;
  if (o.udp_connect) m.udp_connect = true;
  if (o.udp_timeout.count() > 0) m.udp_timeout = o.udp_timeout;
  if (o.tls_fragment) {
    m.tls_fragment = true;
    // The delay belongs to the flag: a later rule that sets tls_fragment replaces it even with
    // zero, unlike fallback_delay above.
    m.tls_fragment_fallback_delay = o.tls_fragment_fallback_delay;
  }
  if (o.tls_record_fragment) m.tls_record_fragment = true;
}

// The default lists when an action names no sniffer of the kind needed.
std::vector<adapter::StreamSniffer> DefaultStreamSniffers() {
  const auto& t = adapter::Sniffers();
  return {t.tls_client_hello, t.http_host, t.stream_domain_name_query, t.bittorrent, t.ssh, t.rdp};
}
std::vector<adapter::PacketSniffer> DefaultPacketSniffers() {
  const auto& t = adapter::Sniffers();
  return {t.domain_name_query, t.quic_client_hello, t.stun_message, t.utp, t.udp_tracker, t.dtls_record, t.ntp};
}

// Runs the sniffers in order; the first success ends the run, else the
// joined failures. A sniffer this build lacks is left out.
template <typename Sniffer>
Error RunSniffers(const Context& ctx, adapter::SniffResult& m, const std::vector<Sniffer>& sniffers,
                  std::span<const std::byte> data) {
  std::vector<Error> errors;
  for (Sniffer sniffer : sniffers) {
    if (!sniffer) continue;
    Error err = sniffer(ctx, m, data);
    if (!err) return {};
    errors.push_back(std::move(err));
  }
  // With every sniffer left out there is no failure to join, and an empty error would pass for a
  // success.
  if (errors.empty()) return Error::New("no sniffer available");
  // One need-more-data among the failures makes the whole need more data.
  for (const auto& err : errors)
    if (err.Is(adapter::ErrSniffNeedMoreData())) return adapter::ErrSniffNeedMoreData();
  return Join(std::move(errors));
}

bool SameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// The text in what also steers the line: without a domain, the client is added only for the packet
// prefix, so rewording a caller's text can change what is logged.
void LogSniffed(const log::ContextLoggerPtr& logger, const Context& ctx, const char* what,
                const adapter::SniffResult& m) {
  std::string line = std::string(what) + m.protocol;
  if (!m.domain.empty()) {
    line += ", domain: " + Escape(m.domain);
    if (!m.client.empty()) line += ", client: " + m.client;
  } else if (!m.client.empty() && std::string_view(what).starts_with("sniffed packet")) {
    line += ", client: " + m.client;
  }
  logger->DebugContext(ctx, line);
}

}  // namespace

// Fills in what the rules match on, before the first walk. The process search needs the address
// the flow came with, so it runs before a fake address is replaced by its domain. Only a fake
// address without a record is an error; a failed process search is logged and matching goes on
// without it.
Error Router::PrepareMetadata(const Context& ctx, adapter::InboundContext& m) {
  // A process can be found only for a source on this machine, and an owner already on the record
  // is kept.
  if (process_cache_ && !m.Identity().process_info && m.Identity().source.IsIP() &&
      IsLocalSource(m.Identity().source.Addr())) {
    network::Socksaddr destination;
    // The search takes an IP destination. For a domain without an original address it is left
    // unset.
    if (m.origin_destination.IsValid())
      destination = m.origin_destination;
    else if (m.destination.IsIP())
      destination = m.destination;
    auto owner =
        process_cache_->Find(ctx, constant::NetworkName(m.Identity().network), m.Identity().source, destination);
    if (!owner) {
      logger_->InfoContext(ctx, "failed to search process: ", owner.error());
    } else {
      m.EditIdentity().process_info = std::const_pointer_cast<adapter::ConnectionOwner>(*owner);
      const auto& o = **owner;
      if (!o.process_path.empty()) {
        std::string line = "found process path: " + o.process_path;
        if (!o.user_name.empty())
          line += ", user: " + o.user_name;
        else if (o.user_id != -1)
          line += fmt::format(", user id: {}", o.user_id);
        logger_->InfoContext(ctx, line);
      } else if (!o.android_package_names.empty()) {
        logger_->InfoContext(ctx, "found package name: ", fmt::format("{}", fmt::join(o.android_package_names, ", ")));
      } else if (o.user_id != -1) {
        if (!o.user_name.empty())
          logger_->InfoContext(ctx, "found user: ", o.user_name);
        else
          logger_->InfoContext(ctx, "found user id: ", o.user_id);
      }
    }
  }
  // The router holds these services by weak reference. If one is gone, its step here is skipped,
  // while ActionResolve treats the same case as an error.
  auto transports = dns_transport_.lock();
  auto fake_transport = transports ? transports->FakeIP() : nullptr;
  std::shared_ptr<adapter::FakeIPStore> fake = fake_transport ? fake_transport->Store() : nullptr;
  if (m.destination.IsIP() && fake && fake->Contains(m.destination.Addr())) {
    auto domain = fake->Lookup(m.destination.Addr());
    // A fake address stands for a domain and leads to no host, so without its record the flow has
    // nowhere to go.
    if (!domain) return Error::New("missing fakeip record, try enable `experimental.cache_file`");
    if (!domain->empty()) {
      // The fake address is kept as the original destination and the port carries over: a fake
      // address with port 443 becomes its domain with port 443.
      m.origin_destination = m.destination;
      m.destination = network::Socksaddr::FromFqdn(*domain, m.destination.Port());
      m.fake_ip = true;
      logger_->DebugContext(ctx, "found fakeip domain: ", Escape(*domain));
    }
  } else if (m.domain.empty() && m.destination.IsIP()) {
    if (auto dns = dns_.lock())
      if (auto domain = dns->LookupReverseMapping(m.destination.Addr())) {
        // Unlike a fake IP, this only gives the rules a domain to match; the destination stays the
        // address.
        m.domain = *domain;
        logger_->DebugContext(ctx, "found reserve mapped domain: ", Escape(m.domain));
      }
  }
  // A flow whose fake address was just replaced has a domain as destination, so neither branch
  // sets its version.
  if (m.destination.IsIPv4())
    m.ip_version = 4;
  else if (m.destination.IsIPv6())
    m.ip_version = 6;
  return {};
}

bool Router::IsLocalSource(const boost::asio::ip::address& addr) const {
  if (addr.is_loopback()) return true;
  // An IPv4 peer on a dual-stack socket appears as an IPv4-mapped IPv6 address. The IPv6 loopback
  // test does not cover that form, so the IPv4 part is taken out and tested.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
      boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback())
    return true;
  if (auto network = network_.lock())
    for (const auto& iface : network->Interfaces())
      for (const auto& prefix : iface.addresses)
        if (prefix.addr == addr) return true;
  return false;
}

void Router::LogRuleMatch(const Context& ctx, size_t i, bool pre_match) {
  if (!logger_->Wants(log::kLevelDebug)) return;  // the texts are built only for a line that goes somewhere
  const adapter::RulePtr& rule = rules_[i];
  const std::string text = rule->String();
  logger_->DebugContext(ctx, pre_match ? "pre-match[" : "match[", i, "]", text.empty() ? "" : " ", text, " => ",
                        rule->Action()->String());
}

// Scans the rules from match.next and does no I/O itself. It ends with done set, and a rule if one
// was final, or with done unset and match.next on a resolve or sniff rule whose work AwaitAction
// must do before the walk is called again. With sniff, resolve and route as rules 0, 1 and 2 and a
// domain destination, it stops at 0, then at 1, and finishes at 2.
void Router::WalkRules(const Context& ctx, adapter::InboundContext& metadata, bool pre_match, bool support_bypass,
                       bool can_read, Match& match, std::vector<uint32_t>* matched) {
  for (; match.next < rules_.size(); ++match.next) {
    const size_t i = match.next;
    const adapter::RulePtr& rule = rules_[i];
    if (!rule->Match(metadata)) continue;
    adapter::RuleActionPtr action = rule->Action();
    if (!action) continue;
    const Kind kind = action->Kind();
    if (!pre_match || kind == Kind::kReject) LogRuleMatch(ctx, i, pre_match);
    if (matched) matched->push_back(static_cast<uint32_t>(i));
    switch (kind) {
      case Kind::kRoute:
        // Applied on top of what earlier route-options rules have set, so the options add up along
        // the walk.
        ApplyRouteOptions(metadata, static_cast<const adapter::RuleActionRoute&>(*action).options);
        match.rule = rule;
        match.done = true;
        return;
      case Kind::kRouteOptions:
        ApplyRouteOptions(metadata, static_cast<const adapter::RuleActionRouteOptions&>(*action).options);
        break;
      case Kind::kReject:
      case Kind::kHijackDNS:
        match.rule = rule;
        match.done = true;
        return;
      case Kind::kBypass:
        // A bypass that names no outbound is final only if the caller supports it; otherwise the
        // rule is passed over and matching goes on.
        if (support_bypass || !static_cast<const adapter::RuleActionBypass&>(*action).outbound.empty()) {
          match.rule = rule;
          match.done = true;
          return;
        }
        break;
      case Kind::kResolve:
        // An address needs no lookup, so the rule is then passed over. Returning with done unset
        // leaves match.next on this rule, in a pre-match too.
        if (metadata.destination.IsFqdn()) return;  // the lookup waits
        break;
      case Kind::kSniff: {
        // A pre-match does not read payload, and the rules below may depend on what a sniff finds.
        // The walk therefore ends with the sniff rule as its result. ICMP flows are not sniffed
        // and go on to the next rule.
        if (pre_match) {
          if (metadata.Identity().network != constant::Network::kICMP) {
            match.rule = rule;
            match.done = true;
            return;
          }
          break;
        }
        // Where the server speaks first, the client sends nothing to sniff yet, and waiting for it
        // would only use up the timeout.
        if (IsServerFirstPort(metadata.destination.Port())) {
          logger_->DebugContext(ctx, "sniff skipped due to port considered as server-first");
          break;
        }
        // An earlier sniff has already named the protocol.
        if (!metadata.protocol.empty()) {
          logger_->DebugContext(ctx, "duplicate sniff skipped");
          break;
        }
        // Without a readable connection the sniff is passed over, and later rules match without
        // its result.
        if (can_read) return;  // the read waits
        break;
      }
      default:  // "direct" only prepares nothing here; matching goes on
        break;
    }
  }
  // Reached only when the rules run out: done without a rule being set here tells the caller that
  // none was final.
  match.done = true;
}

Task<void> Router::AwaitAction(const Context& ctx, adapter::InboundContext& metadata, network::Conn* conn,
                               network::PacketConn* packet_conn, Match& match) {
  // Call this only after a walk that returned with done unset. The rule at match.next is then a
  // resolve or a sniff, which the casts below rely on.
  adapter::RuleActionPtr action = rules_[match.next]->Action();
  // Moved on before the work, so that the next walk starts after this rule and does not stop at it
  // again.
  ++match.next;
  Error err;
  if (action->Kind() == Kind::kResolve) {
    err = co_await ActionResolve(ctx, metadata, static_cast<const adapter::RuleActionResolve&>(*action));
  } else {
    const auto& sniff = static_cast<const adapter::RuleActionSniff&>(*action);
    if (conn)
      err = co_await SniffStream(ctx, metadata, sniff, *conn, match.held);
    else if (packet_conn)
      err = co_await SniffPacket(ctx, metadata, sniff, *packet_conn, match.held_packets);
  }
  // A sniff that recognises nothing does not arrive here, as it is kept in sniff_error. What does
  // arrive is a failed lookup, handshake report or packet read, and it ends matching.
  if (err) {
    match.fatal = std::move(err);
    match.done = true;
  }
}

Task<Error> Router::ActionResolve(const Context& ctx, adapter::InboundContext& metadata,
                                  const adapter::RuleActionResolve& action) {
  if (!metadata.destination.IsFqdn()) co_return Error();
  adapter::DNSQueryOptions options;
  if (!action.server.empty()) {
    auto transports = dns_transport_.lock();
    options.transport = transports ? transports->Transport(action.server) : nullptr;
    // A server that the rule names but that is not found is an error; the lookup does not fall
    // back to another one.
    if (!options.transport) co_return Error::New("DNS server not found: " + action.server);
  }
  options.strategy = action.options.strategy;
  options.disable_cache = action.options.disable_cache;
  options.rewrite_ttl = action.options.rewrite_ttl;
  options.client_subnet = action.options.client_subnet;
  auto dns = dns_.lock();
  if (!dns) co_return Error::New("missing DNS router");
  // The lookup gets a copy of the record as it stands now, with what earlier rules have set.
  auto lookup_ctx = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
  auto addresses = co_await dns->Lookup(lookup_ctx, metadata.destination.Fqdn(), std::move(options));
  if (!addresses) co_return addresses.error();
  // The destination stays a domain, so later rules can match the name as well as the addresses. A
  // second resolve rule looks it up again and replaces this list.
  metadata.destination_addresses = std::move(*addresses);
  std::vector<std::string> texts;
  for (const auto& addr : metadata.destination_addresses) texts.push_back(addr.to_string());
  logger_->DebugContext(ctx, "resolved [", fmt::format("{}", fmt::join(texts, " ")), "]");
  co_return Error();
}

// Reads until a sniffer succeeds, all fail for good, the buffer is full or a read fails. The bytes
// read are added to held whatever the outcome, because they are taken from the connection and the
// next reader would miss them. A failed sniff goes into sniff_error and is not returned.
Task<Error> Router::SniffStream(const Context& ctx, adapter::InboundContext& metadata,
                                const adapter::RuleActionSniff& action, network::Conn& conn,
                                std::vector<network::Buffer>& held) {
  // An action that lists only packet sniffers does not apply to a stream. With both lists empty
  // the defaults are used.
  if (action.stream_sniffers.empty() && !action.packet_sniffers.empty()) co_return Error();
  // The same sniffers are not run again after a final failure, but after a need for more data they
  // may go on.
  if (SameNames(metadata.sniffer_names, action.sniffer_names) && metadata.sniff_error &&
      !metadata.sniff_error.Is(adapter::ErrSniffNeedMoreData())) {
    logger_->DebugContext(ctx, "packet sniff skipped due to previous error: ", metadata.sniff_error);
    co_return Error();
  }
  // A client that waits for its proxy reply sends nothing to sniff before
  // it: it is told of success now, without an outbound connection, and a
  // later failure to open one resets it.
  if (auto* reporter = network::FindReporter(conn);
      reporter && reporter->ClientWaitsForReply())
    if (Error err = co_await reporter->ReportHandshakeSuccess({})) co_return Wrap("report handshake success", err);
  const auto sniffers = action.stream_sniffers.empty() ? DefaultStreamSniffers() : action.stream_sniffers;
  network::Buffer buffer = network::Buffer::Get(kSniffBufferSize);
  const auto timeout = action.timeout.count() ? action.timeout : std::chrono::nanoseconds(kDefaultSniffTimeout);
  Error result;
  // One deadline covers the whole loop: with 300 ms, a first read that takes 200 ms leaves 100 ms
  // for the rest.
  if (Error err = conn.SetReadDeadline(network::TimePoint::clock::now() + timeout)) {
    result = Wrap("set read deadline", err);
  } else {
    for (bool first = true;; first = false) {
      auto n = co_await conn.Read(buffer.FreeSpace());
      if (!n) {
        // Only a failure of the first read is recorded. Later the sniffers' own result stands,
        // which is a need for more data, so that a following sniff action may continue.
        if (first) result = Wrap("read payload", n.error());
        break;
      }
      buffer.Extend(*n);
      // The sniffers see the bytes held from earlier sniffs, then the new.
      std::vector<std::byte> joined;
      std::span<const std::byte> data = buffer.Bytes();
      // The buffer keeps growing over the rounds. With 100 bytes held and reads of 50 and 30, the
      // sniffers see 150 bytes, then 180.
      if (!held.empty()) {
        for (const auto& b : held) joined.insert(joined.end(), b.Bytes().begin(), b.Bytes().end());
        joined.insert(joined.end(), data.begin(), data.end());
        data = joined;
      }
      result = RunSniffers(ctx, metadata, sniffers, data);
      // A full buffer ends the sniff even if more data is wanted, since a read into no space
      // cannot bring it forward.
      if (!result.Is(adapter::ErrSniffNeedMoreData()) || buffer.FreeSpace().empty()) break;
      adapter::CountStreamSniffReread();
    }
    (void)conn.SetReadDeadline(network::kNoDeadline);
  }
  metadata.sniffer_names = action.sniffer_names;
  metadata.sniff_error = result;
  if (!result) LogSniffed(logger_, ctx, "sniffed protocol: ", metadata);
  if (!buffer.IsEmpty()) held.push_back(std::move(buffer));
  co_return Error();
}

// Sniffs the datagrams already held, then reads new ones while the sniffers want more. Each one
// read is kept in held with its destination, so that it can still be delivered.
Task<Error> Router::SniffPacket(const Context& ctx, adapter::InboundContext& metadata,
                                const adapter::RuleActionSniff& action, network::PacketConn& conn,
                                std::vector<network::HeldPacket>& held) {
  if (!action.stream_sniffers.empty() && action.packet_sniffers.empty()) co_return Error();
  if (SameNames(metadata.sniffer_names, action.sniffer_names) && metadata.sniff_error &&
      !metadata.sniff_error.Is(adapter::ErrSniffNeedMoreData())) {
    logger_->DebugContext(ctx, "packet sniff skipped due to previous error: ", metadata.sniff_error);
    co_return Error();
  }
  const auto sniffers = action.packet_sniffers.empty() ? DefaultPacketSniffers() : action.packet_sniffers;
  auto sniff_one = [&](std::span<const std::byte> payload) {
    // Decided anew for each datagram from the state the previous one left. The first goes to the
    // full list; if that needs more data, the next goes only to the QUIC sniffer, since a client
    // hello may span several datagrams. This must be read before sniff_error is overwritten below.
    const bool quic_mode = SameNames(metadata.sniffer_names, action.sniffer_names) &&
                           metadata.sniff_error.Is(adapter::ErrSniffNeedMoreData());
    Error result = quic_mode ? RunSniffers(ctx, metadata, std::vector{adapter::Sniffers().quic_client_hello}, payload)
                             : RunSniffers(ctx, metadata, sniffers, payload);
    metadata.sniffer_names = action.sniffer_names;
    metadata.sniff_error = result;
    return result;
  };
  // These are in held already, so they are not added again, and if one settles the result nothing
  // is read.
  for (const auto& packet : held) {
    Error result = sniff_one(packet.payload.Bytes());
    if (!result.Is(adapter::ErrSniffNeedMoreData())) {
      if (!result) LogSniffed(logger_, ctx, "sniffed packet protocol: ", metadata);
      co_return Error();
    }
    logger_->DebugContext(ctx, "attempt to sniff fragmented QUIC client hello");
  }
  const auto timeout = action.timeout.count() > 0 ? action.timeout : std::chrono::nanoseconds(kDefaultSniffTimeout);
  for (;;) {
    network::Buffer buffer = network::Buffer::Get(kSniffBufferSize);
    (void)conn.SetReadDeadline(network::TimePoint::clock::now() + timeout);
    auto destination = co_await conn.ReadPacket(buffer);
    (void)conn.SetReadDeadline(network::kNoDeadline);
    if (!destination) {
      // Silence is no failure: the flow goes on with what is known. Other read errors are
      // returned, and AwaitAction makes them fatal.
      if (destination.error().Is(ErrTimeout())) co_return Error();
      co_return destination.error();
    }
    Error result = sniff_one(buffer.Bytes());
    // Stored after the sniff, because the move takes the bytes out of buffer, but before the
    // result is tested, so that the datagram is kept either way.
    held.push_back(network::HeldPacket{std::move(buffer), *destination});
    if (!result.Is(adapter::ErrSniffNeedMoreData())) {
      if (!result) LogSniffed(logger_, ctx, "sniffed packet protocol: ", metadata);
      co_return Error();
    }
    logger_->DebugContext(ctx, "attempt to sniff fragmented QUIC client hello");
  }
}

}  // namespace quorlane::route
