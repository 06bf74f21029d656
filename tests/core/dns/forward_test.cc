// Forwarded queries: sent from the asker's thread straight to a "udp"
// server's socket and finished by its receive loop, against an upstream on
// a loopback port that the test scripts. Their answers are those the usual
// exchange gives; answers with a foreign ID or question, second answers
// and late answers are dropped; a silent upstream ends a query on its
// deadline and a reset on the socket's end; one question is on its way
// once while the cache is on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/common/service/registry.h"
#include "core/dns/forward.h"
#include "core/dns/router.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/core/dns/loopback_server.h"
#include "tests/core/dns/scripted_upstream.h"
#include "tests/support/wait_until.h"

namespace quorlane::dns {
namespace {

using dnstest::ScriptedUpstream;
using testutil::WaitUntil;

// Records everything, as a core logging at info level would want it (a
// router that logs at debug level answers every query through Exchange).
class InfoLogger final : public testing::CaptureLogger {
 public:
  bool Wants(log::Level level) const override { return level <= log::kLevelInfo; }
};

// The asker's end: what came back.
class Collector final : public ForwardSink {
 public:
  void Deliver(ForwardedQuery&, network::Buffer& answer) override {
    std::lock_guard lock(mu_);
    const Bytes bytes = BufferBytes(answer);
    answers_.emplace_back(bytes.begin(), bytes.end());
  }
  void Fail(ForwardedQuery&, const Error& err) override {
    std::lock_guard lock(mu_);
    failures_.push_back(err);
  }
  size_t Ends() const {
    std::lock_guard lock(mu_);
    return answers_.size() + failures_.size();
  }
  std::vector<Message> Answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::vector<Error> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> answers_;
  std::vector<Error> failures_;
};

// A name's answer: the query with the response flag and one A record
// (TTL 300), as an upstream sends it.
Message AnswerOf(const Message& query) {
  Question q;
  ReadQuestion(query, q);
  return dnstest::Answer(query, kRcodeSuccess, {q.Text() + " 300 IN A 192.0.2.7"});
}

Message ForwardQuery(const std::string& name, uint16_t id, uint16_t type = kTypeA) {
  Message q = NewQuery(name, type);
  SetID(q, id);
  return q;
}

class ForwardTest : public ::testing::Test {
 protected:
  // A router over one "udp" server towards `upstream`.
  void Build(ScriptedUpstream& upstream, bool cache, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    manager_ = dnstest::LoopbackServerManager(ctx_, logger_, "up", "udp", upstream.port());
    ASSERT_TRUE(manager_->Transport("up"));
    ClientOptions client;
    client.timeout = timeout;
    option::DNSOptions dns;
    dns.disable_cache = !cache;
    router_ = std::make_shared<Router>(ctx_, logger_, dns, nullptr, client);
    ASSERT_FALSE(router_->Start(adapter::StartStage::kStart));
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
  }
  // Exchange, the usual way.
  Result<Message> Exchange(const Message& query) {
    return nettest::Await(io_, [&]() -> network::Task<Result<Message>> {
      co_return co_await router_->Exchange(Context(), query, {});
    });
  }
  // The server's socket is dialled by a first exchange.
  void Warm() {
    auto warm = Exchange(ForwardQuery("warm.answer.test.", 1));
    ASSERT_TRUE(warm.ok()) << warm.error().Text();
  }
  bool Forward(const Message& query) {
    ForwardedQuery forward;
    forward.sink = collector_;
    forward.answer_limit = UDPAnswerLimit(query);
    Message out(4096);
    adapter::InboundContext scratch;
    auto done = router_->AnswerAtOnce(Context(), {}, scratch, query, out, &forward);
    return done.forwarded;
  }

  nettest::IoThread io_;
  std::shared_ptr<InfoLogger> logger_ = std::make_shared<InfoLogger>();
  Context ctx_;
  std::shared_ptr<TransportManager> manager_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
};

// Answers of several shapes come back from a forwarded query exactly as
// Exchange returns them: the asker's ID, normalised TTLs, the EDNS fix-up.
TEST_F(ForwardTest, AForwardedAnswerIsTheAnswerExchangeGives) {
  struct Case {
    const char* what;
    std::function<Message(const Message&)> answer;
    uint16_t edns_size;  // of the query; 0: none
  };
  const std::vector<Case> cases = {
      {"one A record", AnswerOf, 0},
      {"TTLs normalised to the smallest",
       [](const Message& q) {
         return dnstest::Answer(q, kRcodeSuccess, {"x.answer.test. 900 IN A 192.0.2.1", "x.answer.test. 60 IN A 192.0.2.2"});
       },
       0},
      {"NXDOMAIN with the SOA minimum",
       [](const Message& q) {
         return dnstest::Answer(q, kRcodeNameError, {"--", "answer.test. 3600 IN SOA ns. host. 1 2 3 4 300"});
       },
       0},
      {"an OPT record the query did not carry is removed",
       [](const Message& q) {
         Message a = AnswerOf(q);
         ReplaceOPT(a, true, 4096, false);
         return a;
       },
       0},
      {"the query's EDNS size is kept",
       [](const Message& q) {
         Message a = AnswerOf(q);
         ReplaceOPT(a, true, 1232, true);
         return a;
       },
       1232},
  };
  std::atomic<size_t> which{0};
  ScriptedUpstream upstream([&](const Message& q) { return std::vector<Message>{cases[which.load()].answer(q)}; });
  Build(upstream, false);
  Warm();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    which = size_t(&c - cases.data());
    Message query = ForwardQuery("x.answer.test.", 0x4242);
    if (c.edns_size) ReplaceOPT(query, true, c.edns_size, false);
    auto usual = Exchange(query);
    ASSERT_TRUE(usual.ok()) << usual.error().Text();
    const size_t before = collector_->Ends();
    ASSERT_TRUE(Forward(query));
    ASSERT_TRUE(WaitUntil([&] { return collector_->Ends() > before; }));
    ASSERT_TRUE(collector_->Failures().empty()) << collector_->Failures()[0].Text();
    EXPECT_EQ(collector_->Answers().back(), *usual);
    // The server saw a fresh ID, not the asker's.
    EXPECT_NE(Get16(upstream.Queries().back().data()), 0x4242);
  }
}

// Whatever else arrives for a forwarded query is dropped: an answer with
// another ID or another question before the right one, a second answer
// after it, and an answer after the query's deadline.
TEST_F(ForwardTest, ForeignSecondAndLateAnswersAreDropped) {
  ScriptedUpstream upstream([](const Message& q) {
    Question question;
    ReadQuestion(q, question);
    if (question.Text().rfind("silent.test.") != std::string::npos) return std::vector<Message>{};
    // Only the right answer carries 192.0.2.7.
    Message foreign_id = dnstest::Answer(q, kRcodeSuccess, {question.Text() + " 300 IN A 192.0.2.66"});
    SetID(foreign_id, uint16_t(Get16(q.data()) + 1));
    Message other_question = dnstest::Answer(ForwardQuery("other.answer.test.", Get16(q.data())), kRcodeSuccess,
                                             {"other.answer.test. 300 IN A 192.0.2.66"});
    Message right = AnswerOf(q);
    Message second = dnstest::Answer(q, kRcodeSuccess, {question.Text() + " 300 IN A 192.0.2.99"});
    return std::vector<Message>{foreign_id, other_question, right, second};
  });
  // Long enough for a loaded machine's round trips, short for the silent one.
  Build(upstream, false, std::chrono::seconds(2));
  Warm();
  ASSERT_TRUE(Forward(ForwardQuery("a.answer.test.", 7)));
  ASSERT_TRUE(WaitUntil([&] { return collector_->Ends() == 1; }));
  ASSERT_EQ(collector_->Answers().size(), 1u);
  auto addresses = MessageToAddresses(collector_->Answers()[0]);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].to_string(), "192.0.2.7");
  EXPECT_EQ(Get16(collector_->Answers()[0].data()), 7);

  // Silent: the deadline ends it; the answer that comes after is dropped.
  ASSERT_TRUE(Forward(ForwardQuery("b.silent.test.", 8)));
  ASSERT_TRUE(WaitUntil([&] { return collector_->Ends() == 2; }));
  ASSERT_EQ(collector_->Failures().size(), 1u);
  EXPECT_TRUE(collector_->Failures()[0].Is(ErrDeadlineExceeded())) << collector_->Failures()[0].Text();
  upstream.Send(AnswerOf(upstream.Queries().back()));
  // A query sent after the late answer is answered, and nothing else came.
  ASSERT_TRUE(Forward(ForwardQuery("c.answer.test.", 9)));
  ASSERT_TRUE(WaitUntil([&] { return collector_->Ends() == 3; }));
  EXPECT_EQ(collector_->Answers().size(), 2u);
  EXPECT_EQ(Get16(collector_->Answers()[1].data()), 9);
  // The deadline's failure is logged as an exchange's would be.
  bool logged = false;
  for (const auto& text : logger_->Texts())
    logged = logged || text == "exchange failed for b.silent.test. IN A: context deadline exceeded";
  EXPECT_TRUE(logged);
}

// A reset of the server ends the forwarded queries waiting on its socket;
// the next exchange dials a new one, which carries forwarded queries again.
TEST_F(ForwardTest, AResetEndsWaitingQueriesAndANewSocketTakesOver) {
  ScriptedUpstream upstream([](const Message& q) {
    Question question;
    ReadQuestion(q, question);
    if (question.Text().rfind("silent.test.") != std::string::npos) return std::vector<Message>{};
    return std::vector<Message>{AnswerOf(q)};
  });
  Build(upstream, false);
  Warm();
  ASSERT_TRUE(Forward(ForwardQuery("a.silent.test.", 1)));
  ASSERT_TRUE(Forward(ForwardQuery("b.silent.test.", 2)));
  manager_->Transport("up")->Reset();
  ASSERT_TRUE(WaitUntil([&] { return collector_->Ends() == 2; }));
  for (const Error& err : collector_->Failures()) EXPECT_TRUE(network::IsClosed(err)) << err.Text();
  // Until a new socket is up, queries take the usual way.
  EXPECT_FALSE(Forward(ForwardQuery("c.answer.test.", 3)));
  Warm();
  ASSERT_TRUE(Forward(ForwardQuery("d.answer.test.", 4)));
  ASSERT_TRUE(WaitUntil([&] { return collector_->Ends() == 3; }));
  EXPECT_EQ(collector_->Answers().size(), 1u);
}

// With the cache on, a question on its way is asked once: a second
// forward of it declines, an exchange of it waits and gets the cached
// answer with its own ID, and later ones come from the cache.
TEST_F(ForwardTest, OneQuestionIsOnItsWayOnceWhileTheCacheIsOn) {
  ScriptedUpstream upstream([](const Message& q) {
    Question question;
    ReadQuestion(q, question);
    if (question.Text() == "held.test.") return std::vector<Message>{};
    return std::vector<Message>{AnswerOf(q)};
  });
  Build(upstream, true);
  Warm();
  ASSERT_TRUE(Forward(ForwardQuery("held.test.", 11)));
  EXPECT_FALSE(Forward(ForwardQuery("HELD.test.", 12)));
  auto waiting = std::async(std::launch::async, [&] { return Exchange(ForwardQuery("held.test.", 13)); });
  ASSERT_TRUE(WaitUntil([&] { return upstream.Queries().size() == 2; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  upstream.Send(AnswerOf(upstream.Queries().back()));
  auto cached = waiting.get();
  ASSERT_TRUE(cached.ok()) << cached.error().Text();
  EXPECT_EQ(Get16(cached->data()), 13);
  ASSERT_EQ(collector_->Answers().size(), 1u);
  EXPECT_EQ(Get16(collector_->Answers()[0].data()), 11);
  // Answered from the cache now: no forward, no query upstream.
  Message out(4096);
  adapter::InboundContext scratch;
  EXPECT_GT(router_->AnswerFromCache(Context(), {}, scratch, ForwardQuery("held.test.", 14), out), 0u);
  EXPECT_EQ(upstream.Queries().size(), 2u);
}

}  // namespace
}  // namespace quorlane::dns
