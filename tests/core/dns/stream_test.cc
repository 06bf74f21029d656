// Answers over a stream belong to the query asked: a framed answer with
// another ID or another question is refused, by the reader and by the TCP
// server talking to a server that answers wrongly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/common/service/registry.h"
#include "core/dns/transport/stream.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/core/dns/script_conn.h"

namespace quorlane::dns {
namespace {

// Prefixes the message with its two-byte length, as DNS over TCP frames it. The size is cut to 16
// bits, so the prefix matches the body only up to 65535 bytes.
std::string Framed(const Message& msg) {
  std::string out(2, '\0');
  Put16(reinterpret_cast<uint8_t*>(out.data()), uint16_t(msg.size()));
  out.append(msg.begin(), msg.end());
  return out;
}

// Takes the message by value, so the caller's copy keeps its ID; the cases below derive an answer
// with ID 8 from the one with ID 7.
Message WithID(Message msg, uint16_t id) {
  SetID(msg, id);
  return msg;
}

TEST(StreamAnswerTest, TakesOnlyTheAnswerToTheQueryAsked) {
  const Message query = WithID(NewQuery("example.com.", kTypeA), 7);
  const Message answer = dnstest::Answer(query, kRcodeSuccess, {"example.com. 60 IN A 192.0.2.1"});
  Message bare(answer.begin(), answer.begin() + kHeaderSize);  // a refusal without its question
  // Offsets 4 and 6 of a DNS header hold the question and answer counts. Both were copied from a
  // full answer and must be zero here, or the header would promise records that the cut message no
  // longer has.
  Put16(&bare[4], 0);
  Put16(&bare[6], 0);
  struct Case {
    const char* name;
    Message answer;
    const char* error;  // empty: taken
  } cases[] = {
      {"its own answer", answer, ""},
      {"the name in other case", dnstest::Answer(WithID(NewQuery("EXAMPLE.com.", kTypeA), 7), kRcodeSuccess, {}), ""},
      {"no question, same ID", bare, ""},
      {"another ID", WithID(answer, 8), "dns: response ID mismatch"},
      {"another name", dnstest::Answer(WithID(NewQuery("example.net.", kTypeA), 7), kRcodeSuccess, {}),
       "dns: response question mismatch"},
      {"another type", dnstest::Answer(WithID(NewQuery("example.com.", kTypeAAAA), 7), kRcodeSuccess, {}),
       "dns: response question mismatch"},
  };
  nettest::IoThread io;
  for (const auto& c : cases) {
    // With at most 5 bytes per read, even the 12-byte DNS header arrives over several reads, so
    // ReadAnswer has to assemble the message.
    auto conn = std::make_shared<dnstest::ScriptConn>(io.executor(), Framed(c.answer), 5);
    auto got = nettest::Await(io, [&]() -> network::Task<Result<Message>> {
      co_return co_await ReadAnswer(*conn, query, 7);
    });
    // Tests the first character, so the empty string marks a case that must be taken.
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.answer) << c.name;
    }
  }
}

// A TCP server on loopback that answers each connection's query with the
// ID shifted by `shift`.
class ShiftingServer {
 public:
  // The thread starts in the constructor body, after every member is initialised, so it can use
  // the listener, shift_ and stop_ at once.
  explicit ShiftingServer(uint16_t shift) : shift_(shift) {
    thread_ = std::thread([this] {
      for (int fd; (fd = listener_.Accept()) >= 0;) {
        uint8_t head[2];
        Message query;
        // A connection that closes without sending, as the destructor's does, reads 0 bytes here
        // and gets no answer.
        if (::read(fd, head, 2) == 2) {
          query.resize(Get16(head));
          size_t got = 0;
          // A stream read may return fewer bytes than asked for, so the query is gathered until
          // its announced length is reached.
          while (got < query.size()) {
            ssize_t n = ::read(fd, query.data() + got, query.size() - got);
            if (n <= 0) break;
            got += size_t(n);
          }
          Message answer = dnstest::Answer(query, kRcodeSuccess, {"only.core.test. 60 IN A 127.0.0.1"});
          // The sum is cut back to 16 bits, so with a shift of 1 the ID 65535 becomes 0 and still
          // differs from the query's.
          SetID(answer, uint16_t(Get16(query.data()) + shift_));
          std::string framed = Framed(answer);
          (void)!::write(fd, framed.data(), framed.size());
        }
        ::close(fd);
        // The flag is looked at only after a connection has been served, so setting it does not
        // end a blocked Accept.
        if (stop_) break;
      }
    });
  }
  // The order matters: the flag is set first, then a throwaway connection wakes Accept so the loop
  // can see it. The join comes before the members go, since the thread uses the listener until it
  // ends.
  ~ShiftingServer() {
    stop_ = true;
    ::close(nettest::PosixConnect(listener_.port()));
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  nettest::PosixListener listener_;
  uint16_t shift_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StreamAnswerTest, TCPServerRefusesAnAnswerWithAnotherID) {
  // Shift 0 is the control: it shows that the whole path works, so the failure at shift 1 comes
  // from the ID alone.
  for (uint16_t shift : {0, 1}) {
    ShiftingServer peer(shift);
    auto logger = std::make_shared<testing::CaptureLogger>();
    Context ctx = service::ContextWithRegistry(Context());
    auto manager = std::make_shared<TransportManager>(logger, include::DNSTransportRegistry(), nullptr, "");
    service::Register<adapter::DNSTransportManager>(ctx, manager);
    auto options = option::MakeOptions<option::RemoteDNSServerOptions>();
    options->As<option::RemoteDNSServerOptions>()->server = "127.0.0.1";
    options->As<option::RemoteDNSServerOptions>()->server_port = peer.port();
    ASSERT_FALSE(manager->Create(ctx, logger, "d", "tcp", options));
    for (auto stage : adapter::kAllStages) ASSERT_FALSE(manager->Start(stage));
    nettest::IoThread io;
    auto got = nettest::Await(io, [&]() -> network::Task<Result<Message>> {
      auto [limited, cancel] = Context().WithTimeout(std::chrono::seconds(5));
      auto out = co_await manager->Transport("d")->Exchange(limited, NewQuery("only.core.test.", kTypeA));
      cancel();
      co_return out;
    });
    if (shift == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(MessageToAddresses(*got).size(), 1u);
    } else {
      ASSERT_FALSE(got.ok());
      // The reader's own message, as in the test above, with a prefix put before it on its way
      // through the transport.
      EXPECT_EQ(got.error().Text(), "read response: dns: response ID mismatch");
    }
    (void)manager->Close();
  }
}

}  // namespace
}  // namespace quorlane::dns
