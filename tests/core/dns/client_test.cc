/*
 * Drives the DNS client against scripted servers and checks what it answers itself and what it
 * sends on. The fixture runs each exchange or lookup on an IO thread and waits for its result,
 * while a hand-moved clock stands in for real time, so TTLs run down without waiting. A server's
 * call counter is the main evidence: a count that stays put means the answer came from the cache,
 * a strategy filter, a remembered rejection or a shared exchange. Tests over several cases build a
 * new client for each, so no cached answer carries over.
 */
#include "core/dns/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/network/timeout.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"

namespace quorlane::dns {
namespace {

using boost::asio::ip::make_address;
using dnstest::Answer;
using dnstest::Fixed;
using option::DomainStrategy;

// The default ID serves tests that do not look at it. Tests of cached or shared answers pass their
// own, to see that each reply carries the ID of its own query.
Message Q(std::string_view name, uint16_t type, uint16_t id = 0x4242) {
  Message q = NewQuery(name, type);
  SetID(q, id);
  return q;
}

// Records what the RDRC was asked and told.
struct FakeRDRC : adapter::RDRCStore {
  // Keys are server/name/type with the type as a number: an A query for a.example. to server s
  // gives "s/a.example./1".
  std::set<std::string> marked;
  bool LoadRDRC(const std::string& server, const std::string& name, uint16_t type) override {
    return marked.count(server + "/" + name + "/" + std::to_string(type)) > 0;
  }
  Error SaveRDRC(const std::string&, const std::string&, uint16_t) override { return {}; }
  // Marks at once, despite the name, so a test can read the set as soon as the exchange returns.
  // SaveRDRC records nothing, so a mark shows that the client took this path.
  void SaveRDRCAsync(const std::string& server, const std::string& name, uint16_t type, adapter::LoggerPtr) override {
    marked.insert(server + "/" + name + "/" + std::to_string(type));
  }
};

class ClientTest : public ::testing::Test {
 protected:
  Client MakeClient(ClientOptions options = {}) {
    // Replaces any clock the caller set, so that entries age only through clock_.Advance.
    options.clock = clock_.Fn();
    return Client(std::move(options));
  }
  ExchangeResult Exchange(Client& client, adapter::DNSTransportPtr t, Message q, adapter::DNSQueryOptions o = {},
                          ResponseCheck check = nullptr) {
    // The coroutine fills this from the IO thread, and it is read straight after Run. That relies
    // on Run returning only once the coroutine is done, which also keeps the arguments captured by
    // reference alive.
    std::optional<ExchangeResult> out;
    io_.Run([&]() -> network::Task<void> { out = co_await client.Exchange(Context(), t, q, o, check); });
    return std::move(*out);
  }
  nettest::IoThread io_;
  dnstest::ManualClock clock_;
};

TEST_F(ClientTest, TTLsAreNormalisedAndCountDownInTheCache) {
  struct Case {
    const char* what;
    int rcode;
    std::vector<std::string> lines;
    // May be fractional: 300 s less 100.7 s leaves 199.3 s, which must read as 199. The 600 s
    // record shows 300 from the start, since all records of an answer take the smallest TTL.
    double after;  // seconds before the second read
    std::vector<uint32_t> first, second;
  } cases[] = {
      {"answer of 300 s read after 100.7 s",
       0,
       {"a.example. 300 IN A 192.0.2.1", "a.example. 600 IN A 192.0.2.2"},
       100.7,
       {300, 300},
       {199, 199}},
      {"NXDOMAIN takes the SOA minimum",
       kRcodeNameError,
       {"--", "example. 3600 IN SOA ns.example. host.example. 1 7200 900 1209600 300"},
       1,
       {300},
       {299}},
      {"zero TTLs take the smallest non-zero one",
       0,
       {"a.example. 0 IN A 192.0.2.1", "a.example. 40 IN A 192.0.2.2"},
       0,
       {40, 40},
       {40, 40}},
  };
  for (const auto& c : cases) {
    Client client = MakeClient();
    auto server = Fixed("s", c.rcode, c.lines);
    auto first = Exchange(client, server, Q("a.example.", kTypeA));
    ASSERT_FALSE(first.err) << c.what << ": " << first.err.Text();
    EXPECT_EQ(dnstest::TTLs(first.msg), c.first) << c.what;
    clock_.Advance(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(c.after)));
    // The same question under another ID: the stored answer must come back with 77, not with the
    // ID it was first fetched under.
    auto second = Exchange(client, server, Q("a.example.", kTypeA, 77));
    EXPECT_EQ(dnstest::TTLs(second.msg), c.second) << c.what;
    EXPECT_EQ(Get16(second.msg.data()), 77) << c.what;
    EXPECT_EQ(server->calls, 1) << c.what << ": the second answer comes from the cache";
  }
}

TEST_F(ClientTest, ExpiredEntriesAndUncacheableAnswersGoBackToTheServer) {
  Client client = MakeClient();
  auto server = Fixed("s", 0, {"a.example. 30 IN A 192.0.2.1"});
  Exchange(client, server, Q("a.example.", kTypeA));
  // One second past the record's TTL of 30 s, so the entry is stale and the second exchange has to
  // reach the server.
  clock_.Advance(std::chrono::seconds(31));
  Exchange(client, server, Q("a.example.", kTypeA));
  EXPECT_EQ(server->calls, 2);

  auto failing = Fixed("f", kRcodeServerFailure, {});
  FakeRDRC* rdrc = new FakeRDRC();
  ClientOptions options;
  options.rdrc = [rdrc] { return std::shared_ptr<adapter::RDRCStore>(rdrc); };
  Client checked = MakeClient(options);
  checked.Start();
  // Accepts whatever it is given, so the rejection expected below comes from the client's own
  // handling of the SERVFAIL and not from the check. The result still carries the server's message
  // beside the error.
  auto always = [](const Addresses&) { return true; };
  auto first = Exchange(checked, failing, Q("b.example.", kTypeA), {}, always);
  EXPECT_TRUE(first.err.Is(ErrResponseRejected()));
  EXPECT_EQ(dnstest::Rcode(first.msg), kRcodeServerFailure);
  EXPECT_TRUE(rdrc->marked.empty()) << "a SERVFAIL is never marked";
  Exchange(checked, failing, Q("b.example.", kTypeA), {}, always);
  EXPECT_EQ(failing->calls, 2) << "a SERVFAIL is never cached";
}

TEST_F(ClientTest, StrategyFiltersAnswerWithoutTheServer) {
  struct Case {
    uint16_t type;
    // Each query type is the one its strategy rules out. The reply is a success with no records,
    // not an error, and the server is never called.
    DomainStrategy strategy;
  } cases[] = {{kTypeAAAA, DomainStrategy::kIPv4Only}, {kTypeA, DomainStrategy::kIPv6Only}};
  for (const auto& c : cases) {
    Client client = MakeClient();
    auto server = Fixed("s", 0, {"a.example. 60 IN A 192.0.2.1"});
    adapter::DNSQueryOptions o;
    o.strategy = c.strategy;
    auto out = Exchange(client, server, Q("a.example.", c.type), o);
    ASSERT_FALSE(out.err);
    Header h;
    ReadHeader(out.msg, h);
    EXPECT_EQ(h.flags, kFlagQR | kFlagAA | kFlagRD | kFlagRA);
    EXPECT_EQ(h.ancount, 0);
    EXPECT_EQ(server->calls, 0);
  }
}

TEST_F(ClientTest, RejectedAnswersAreRememberedPerServer) {
  auto rdrc = std::make_shared<FakeRDRC>();
  ClientOptions options;
  options.rdrc = [rdrc] { return rdrc; };
  Client client = MakeClient(options);
  client.Start();
  auto server = Fixed("s", 0, {"a.example. 60 IN A 10.0.0.1"});
  auto public_only = [](const Addresses& a) { return !a.empty() && a[0].to_v4().to_bytes()[0] != 10; };
  auto first = Exchange(client, server, Q("a.example.", kTypeA), {}, public_only);
  EXPECT_TRUE(first.err.Is(ErrResponseRejected()));
  EXPECT_EQ(rdrc->marked, std::set<std::string>{"s/a.example./1"});
  auto second = Exchange(client, server, Q("a.example.", kTypeA), {}, public_only);
  // The second refusal comes from the mark, without a call to the server. Its error matches both
  // the cached and the general rejection, so a caller that tests only for the general one handles
  // both.
  EXPECT_TRUE(second.err.Is(ErrResponseRejectedCached()));
  EXPECT_TRUE(second.err.Is(ErrResponseRejected()));
  EXPECT_EQ(server->calls, 1);
}

TEST_F(ClientTest, ClientSubnetTurnsCachingOff) {
  ClientOptions options;
  options.client_subnet = option::Prefix{make_address("192.0.2.0"), 24};
  Client client = MakeClient(options);
  // Keeps the last query as the server received it, so the test can look at what the client added
  // on the way out.
  auto seen = std::make_shared<Message>();
  auto server = std::make_shared<dnstest::ScriptedTransport>(
      "s", [seen](Context, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
        *seen = q;
        co_return Answer(q, 0, {"a.example. 60 IN A 192.0.2.1"});
      });
  Exchange(client, server, Q("a.example.", kTypeA));
  auto out = Exchange(client, server, Q("a.example.", kTypeA));
  EXPECT_EQ(server->calls, 2);
  EXPECT_EQ(EDNSSize(*seen), 0) << "the subnet went out in a fresh OPT record";
  EXPECT_TRUE(FindOPT(*seen));
  EXPECT_FALSE(FindOPT(out.msg)) << "a query without OPT gets none back";
}

TEST_F(ClientTest, IdenticalQuestionsInFlightShareOneExchange) {
  Client client = MakeClient();
  auto release = std::make_shared<Signal>();
  auto server = std::make_shared<dnstest::ScriptedTransport>(
      "s", [release](Context, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
        // Holds the first exchange open until the test releases it. Were it answered at once, the
        // second query could be served from the cache, and a call count of 1 would not prove
        // sharing.
        co_await release->Wait();
        co_return Answer(q, 0, {"a.example. 60 IN A 192.0.2.1"});
      });
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<ExchangeResult> a, b;
  io_.Run([&]() -> network::Task<void> {
    auto one = [&]() -> network::Task<void> {
      a = co_await client.Exchange(Context(), server, Q("a.example.", kTypeA, 1), {}, nullptr);
    };
    auto two = [&]() -> network::Task<void> {
      b = co_await client.Exchange(Context(), server, Q("a.example.", kTypeA, 2), {}, nullptr);
    };
    auto opener = [&]() -> network::Task<void> {
      // Gives both queries time to be under way before the server may answer.
      co_await network::Sleep(std::chrono::milliseconds(50));
      release->Set();
    };
    // Runs the three together on one IO thread and resumes when all are done, so a and b are both
    // set after Run.
    co_await (one() && two() && opener());
  });
  EXPECT_EQ(server->calls, 1);
  ASSERT_FALSE(a->err);
  ASSERT_FALSE(b->err);
  EXPECT_EQ(Get16(a->msg.data()), 1);
  EXPECT_EQ(Get16(b->msg.data()), 2);
}

TEST_F(ClientTest, LookupOrdersFamiliesAndDropsAFailedOne) {
  auto server = std::make_shared<dnstest::ScriptedTransport>(
      "s", [](Context, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
        Question question;
        ReadQuestion(q, question);
        if (question.type == kTypeA) co_return Answer(q, 0, {"a.example. 60 IN A 192.0.2.1"});
        co_return Answer(q, 0, {"a.example. 60 IN AAAA 2001:db8::1"});
      });
  struct Case {
    // The server has an address of each family, so only the strategy decides the result: kAsIs
    // puts IPv4 first, kPreferIPv6 reverses that, and kIPv4Only leaves the IPv6 address out.
    DomainStrategy strategy;
    std::vector<std::string> want;
  } cases[] = {{DomainStrategy::kPreferIPv6, {"2001:db8::1", "192.0.2.1"}},
               {DomainStrategy::kAsIs, {"192.0.2.1", "2001:db8::1"}},
               {DomainStrategy::kIPv4Only, {"192.0.2.1"}}};
  for (const auto& c : cases) {
    Client client = MakeClient();
    adapter::DNSQueryOptions o;
    o.strategy = c.strategy;
    auto got = nettest::Await(io_, [&] { return client.Lookup(Context(), server, "a.example", o, nullptr); });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.want);
  }
  // Answers A and fails AAAA. One family that succeeds is enough for the lookup, which then
  // returns a single address and no error.
  auto half = std::make_shared<dnstest::ScriptedTransport>(
      "h", [](Context, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
        Question question;
        ReadQuestion(q, question);
        if (question.type == kTypeA) co_return Answer(q, 0, {"a.example. 60 IN A 192.0.2.1"});
        co_return Error::New("timed out");
      });
  Client client = MakeClient();
  auto got = nettest::Await(io_, [&] { return client.Lookup(Context(), half, "a.example.", {}, nullptr); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  auto none = Fixed("n", kRcodeNameError, {});
  auto failed = nettest::Await(io_, [&] { return client.Lookup(Context(), none, "b.example", {}, nullptr); });
  ASSERT_FALSE(failed.ok());
  // With both families failed, the error joins the two causes, each named by its exchange, IPv4
  // first.
  EXPECT_EQ(failed.error().Text(), "(exchange4: NXDOMAIN | exchange6: NXDOMAIN)");
}

TEST_F(ClientTest, AServerAskingItselfIsStopped) {
  Client* client_ptr = nullptr;
  // Declared before it is assigned because the handler captures it by reference to name itself as
  // the server. The client pointer is likewise filled in later, before the first exchange runs the
  // handler.
  std::shared_ptr<dnstest::ScriptedTransport> self;
  self = std::make_shared<dnstest::ScriptedTransport>(
      "loop", [&](Context ctx, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
        // Passes on the context it was given, not a fresh one, so the inner exchange is seen as
        // part of the outer one.
        auto inner = co_await client_ptr->Exchange(ctx, self, q, {}, nullptr);
        if (inner.err) co_return inner.err;
        co_return inner.msg;
      });
  ClientOptions options;
  // With no cache, the query cannot be settled by a stored answer, and the expected error has to
  // come from the loop check.
  options.disable_cache = true;
  Client client = MakeClient(options);
  client_ptr = &client;
  auto out = Exchange(client, self, Q("a.example.", kTypeA));
  EXPECT_EQ(out.err.Text(), "DNS query loopback in transport[loop]");
}

}  // namespace
}  // namespace quorlane::dns
