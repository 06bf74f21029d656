/*
 * Answers address questions from the hosts file and sends the rest to the system's name servers
 * one after another. Exchange picks the source and the name, Attempt goes through the servers and
 * passes, and ExchangeOne runs one try, first over UDP and then over a stream when a message is
 * too long or the answer is truncated. ServersOf supplies the list, cached in servers_ as an
 * immutable entry that is swapped whole, so concurrent queries can share it.
 */
#include "core/dns/local/transport.h"

#include <openssl/rand.h>

#include "core/common/context_asio.h"
#include "core/dns/local/own_adapters.h"
#include "core/dns/local/resolv_conf.h"
#include "core/common/service/registry.h"
#include "core/dns/transport/dialers.h"
#include "core/dns/transport/stream.h"
#include "core/dns/transport/tcp.h"

namespace quorlane::dns::local {
namespace {

constexpr uint16_t kUDPSize = 16384;

bool EndsWithOnion(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name.size() >= 6 && name.substr(name.size() - 6) == ".onion";
}

// The one name tried for a question; none for over-long and .onion names.
std::optional<std::string> Candidate(std::string name) {
  // Counts the final dot: 253 characters without it or 254 with it are the most allowed.
  if (name.size() > 254 || (name.size() == 254 && name.back() != '.')) return std::nullopt;
  if (EndsWithOnion(name)) return std::nullopt;
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

// A fresh query: random ID, RD, the candidate name, one OPT record.
Message BuildQuery(const std::string& name, const Question& q) {
  Message msg = NewQuery(name, q.type, q.qclass);
  uint8_t id[2] = {0, 0};
  RAND_bytes(id, 2);
  SetID(msg, Get16(id));
  ReplaceOPT(msg, true, kUDPSize, false);
  return msg;
}

}  // namespace

Transport::Transport(std::string tag, const option::LocalDNSServerOptions& options, network::DialerPtr dialer,
                     std::string hosts_path, std::shared_ptr<adapter::NetworkManager> network)
    : TransportAdapter("local", std::move(tag), options),
      dialer_(std::move(dialer)),
      hosts_(std::move(hosts_path)),
      network_(std::move(network)) {}

std::shared_ptr<const std::vector<std::string>> Transport::ServersOf(
    const std::shared_ptr<const ResolverConfig>& config) {
  std::shared_ptr<adapter::InterfaceMonitor> monitor = network_ ? network_->InterfaceMonitor() : nullptr;
  std::vector<std::string> own = monitor ? monitor->MyInterfaces() : std::vector<std::string>{};
  // The returned pointer shares ownership of config while pointing at its list, so nothing is
  // copied and the list lives as long as the caller holds it.
  if (own.empty()) return std::shared_ptr<const std::vector<std::string>>(config, &config->servers);
  auto cached = servers_.load();
  // Comparing the config pointer is enough: the cached entry holds its config, so that address
  // cannot be reused by a newer one.
  if (!cached || cached->config != config || cached->own != own) {
    auto next = std::make_shared<Servers>();
    next->config = config;
    // Has to come before own is moved into the new entry.
    next->servers = WithoutOwnAdapters(config->servers, OwnInterfaces(*network_, own));
    next->own = std::move(own);
    servers_.store(next);
    cached = std::move(next);
  }
  return std::shared_ptr<const std::vector<std::string>>(cached, &cached->servers);
}

network::Task<Result<Message>> Transport::ExchangeOne(const Context& ctx, const Message& query, const Question& q,
                                                      const network::Socksaddr& server, std::chrono::seconds timeout) {
  auto limit = std::chrono::steady_clock::now() + timeout;
  Context::Clock::time_point deadline;
  // The earlier of the two wins: with 3 s left in ctx and a timeout of 5 s, this try gets 3 s, and
  // the stream fallback shares that same limit.
  if (ctx.Deadline(&deadline) && deadline < limit) limit = deadline;
  auto [bounded, cancel] = ctx.WithDeadline(limit);
  struct Cancel {
    Context::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_guard{cancel};
  // Lives outside the inner scope, whose end closes the UDP connection before the stream try
  // begins.
  bool use_tcp = false;
  {
    auto dialed = co_await dialer_->DialContext(bounded, "udp", server);
    if (!dialed) co_return dialed.error();
    network::ConnPtr conn = std::move(*dialed);
    struct Closer {
      network::ConnPtr c;
      ~Closer() { (void)c->Close(); }
    } closer{conn};
    QueryBinding binding(bounded, conn);
    if (Error err = co_await conn->Write(std::as_bytes(std::span(query)))) {
      if (err.Text().find("message too long") == std::string::npos) co_return Wrap("write request", err);
      use_tcp = true;
    }
    std::vector<std::byte> buffer(kUDPSize);
    while (!use_tcp) {
      auto n = co_await conn->Read(buffer);
      if (!n) {
        if (n.error().Text().find("message too long") != std::string::npos) {
          use_tcp = true;
          break;
        }
        co_return Wrap("read response", n.error());
      }
      Bytes reply(reinterpret_cast<const uint8_t*>(buffer.data()), *n);
      Question got;
      // Only the answer to this query counts; anything else is skipped.
      if (!Validate(reply) || !ReadQuestion(reply, got) || Get16(reply.data()) != Get16(query.data()) || !got.SameAs(q))
        continue;
      if (Get16(reply.data() + 2) & kFlagTC) {
        use_tcp = true;
        break;
      }
      co_return Message(reply.begin(), reply.end());
    }
  }
  co_return co_await ExchangeOverStream(bounded, *dialer_, server, query, 0);
}

network::Task<Result<Message>> Transport::Attempt(const Context& ctx, const std::string& name, const Question& q) {
  auto config = CurrentResolverConfig();
  auto servers = ServersOf(config);
  Message query = BuildQuery(name, q);
  Question asked;
  ReadQuestion(query, asked);
  Error last;
  // With two servers and the default two passes there are up to four tries, each limited to 5 s,
  // so about 20 s before giving up.
  for (int pass = 0; pass < config->attempts; ++pass) {
    for (const auto& text : *servers) {
      auto server = network::Socksaddr::Parse(text);
      if (!server) {
        last = Error::New("invalid DNS server address: " + text);
        continue;
      }
      auto reply = co_await ExchangeOne(ctx, query, asked, *server, config->timeout);
      // The response code is not looked at here: a reply with an error code ends the search too.
      if (reply) co_return reply;
      last = reply.error();
      // Stops once the caller's context has ended, since further tries would run under the same
      // ended context.
      if (ctx.Done()) co_return Wrap(name, ctx.Err());
    }
  }
  co_return Wrap(name, last);
}

network::Task<Result<adapter::DNSMessage>> Transport::Exchange(Context ctx, adapter::DNSMessage query) {
  Question q;
  if (!ReadQuestion(query, q)) co_return Error::New("dns: bad query");
  const bool address = q.type == kTypeA || q.type == kTypeAAAA;
  if (address) {
    auto found = hosts_.Lookup(FqdnToDomain(q.Text()));
    // One hosts entry of either family settles both types: with only an IPv4 entry, an AAAA
    // question gets success without records.
    if (!found.empty()) co_return FixedResponse(Get16(query.data()), q, found, 600);
  }
  auto candidate = Candidate(q.Text());
  if (!candidate) {
    if (!address) co_return Error::New("no name to look up for " + q.Text());
    // An address question for such a name gets no early answer: it is held until the context ends
    // and then returns the context's error.
    co_await WaitDone(ctx);
    co_return ctx.Err();
  }
  co_return co_await Attempt(ctx, *candidate, q);
}

Result<adapter::DNSTransportPtr> NewTransport(const Context& ctx, log::ContextLoggerPtr, const std::string& tag,
                                              option::LocalDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, NewLocalDialer(ctx, options));
  return adapter::DNSTransportPtr(std::make_shared<Transport>(tag, options, std::move(dialer), hosts::kDefaultPath,
                                                              service::FromContext<adapter::NetworkManager>(ctx)));
}

}  // namespace quorlane::dns::local
