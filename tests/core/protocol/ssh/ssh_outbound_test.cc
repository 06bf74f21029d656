// The SSH outbound against Debian's sshd: logins by key, encrypted key and
// password, bulk data both ways through channels, many channels on one
// connection, host key pinning, and the refusals with their texts.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <regex>
#include <set>

#include "core/protocol/ssh/outbound.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/protocol/ssh/sshd_peer.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Each fixture test starts an sshd of its own that accepts three fresh keys, builds outbounds
// through Make and runs its dials as coroutines on io_, while the test thread waits in RunResult.
// Results are judged from both ends: the bytes EchoBulk brings back through the channel, and the
// text that sshd or the capture logger wrote. Keys must exist before sshd starts, and outbounds
// are closed before the log is searched for secrets. The last test does without sshd: a bare
// listener records the first line of each connection.
constexpr const char* kRootPassword = "pw-Xq81-secret";
constexpr const char* kPassphrase = "phrase-Zz52-secret";

// Writes `data` while reading back as many bytes (an echo's answer).
network::Task<Result<std::string>> EchoBulk(network::Conn& conn, const std::string& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both halves must run at once: with a large `data`, an echo whose answers nobody reads fills
  // the buffers between the two ends and the write would stall. Errors are kept in these locals
  // rather than thrown, so && waits for both halves to finish.
  Error write_err, read_err;
  std::string got;
  auto write = [&]() -> network::Task<void> { write_err = co_await conn.Write(std::as_bytes(std::span(data))); };
  auto read = [&]() -> network::Task<void> {
    std::vector<std::byte> buf(65536);
    // The end is known by byte count, since the connection stays open after the last answer. A
    // surplus from the peer may be appended too; it is left to the caller's comparison to notice.
    while (got.size() < data.size()) {
      auto n = co_await conn.Read(buf);
      if (!n) {
        read_err = n.error();
        co_return;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  co_await (write() && read());
  // When both halves fail, the write's error is the one reported.
  if (write_err) co_return write_err;
  if (read_err) co_return read_err;
  co_return got;
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SSHOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys come first because the sshd constructor writes their public lines to its
    // authorized_keys file before it starts the server.
    key_ = sshtest::MakeKey(dir_.path() + "/id_plain", "ed25519", "");
    encrypted_ = sshtest::MakeKey(dir_.path() + "/id_encrypted", "ed25519", kPassphrase);
    // The last argument makes ssh-keygen write the older PEM form instead of OpenSSH's own, so a
    // second key parser is exercised. The type is ecdsa because ssh-keygen has no PEM form for
    // ed25519.
    pem_ = sshtest::MakeKey(dir_.path() + "/id_pem", "ecdsa", kPassphrase, true);
    sshd_ = std::make_unique<sshtest::Sshd>(dir_.path() + "/server", kRootPassword,
                                            std::vector<std::string>{key_.public_line, encrypted_.public_line,
                                                                     pem_.public_line});
    // False when the process could not be spawned or its port never began to listen. A fatal
    // failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(*sshd_) << "sshd did not start";
  }
  void TearDown() override {
    // Closing comes before the search, so lines logged while closing are searched as well.
    for (auto& out : made_) (void)out->Close();
    // No log line carries a password or a passphrase.
    for (const auto& line : logger_->Texts()) {
      EXPECT_EQ(line.find(kRootPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kPassphrase), std::string::npos) << line;
    }
  }
  // Carries neither a credential nor a host key; each test adds what it is about.
  option::SSHOutboundOptions Options() {
    option::SSHOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = sshd_->port();
    return options;
  }
  Result<std::shared_ptr<adapter::Outbound>> Make(const option::SSHOutboundOptions& options) {
    // The tag "ssh-out" turns up in the warning text that OnlyStreamsAndNoDeadlines compares word
    // for word.
    auto out = ssh::NewOutbound(Context::Background(), nullptr, logger_, "ssh-out", options);
    // Only outbounds that were created are kept, so TearDown has no empty pointers to close.
    if (out) made_.push_back(*out);
    return out;
  }
  Result<std::string> Echo(adapter::Outbound& out, const std::string& data,
                           network::Socksaddr to = network::Socksaddr()) {
    // A default argument cannot name a member of the object, so an invalid address stands for the
    // echo server.
    if (!to.IsValid()) to = echo_.addr();
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await out.DialContext(Context::Background(), "tcp", to);
      // A refused login surfaces here, as the error of the dial; the refusal tests read its text
      // from the returned Result.
      if (!conn) co_return conn.error();
      auto got = co_await EchoBulk(**conn, data);
      (void)(*conn)->Close();
      co_return got;
    });
  }
  // Counts key logins since sshd started; password logins are not included.
  size_t Logins() const { return CountOccurrences(sshd_->Log(), "Accepted publickey for root"); }

  // Members are destroyed in reverse order, so the folder outlasts the sshd whose files lie in it,
  // and io_ outlasts the references in made_.
  tlstest::TempDir dir_;
  sshtest::KeyPair key_, encrypted_, pem_;
  std::unique_ptr<sshtest::Sshd> sshd_;
  nettest::IoThread io_;
  proxytest::EchoServer echo_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::vector<std::shared_ptr<adapter::Outbound>> made_;
};

TEST_F(SSHOutboundTest, LoginsCarryBulkDataIntactBothWays) {
  struct Case {
    const char* name;
    std::function<void(option::SSHOutboundOptions&)> set;
    const char* method;  // as sshd logs the login
  };
  std::vector<Case> cases = {
      {"key", [&](auto& o) { o.private_key = {key_.private_text}; }, "Accepted publickey for root"},
      {"encrypted key from a file",
       [&](auto& o) {
         o.private_key_path = encrypted_.path;
         o.private_key_passphrase = kPassphrase;
       },
       "Accepted publickey for root"},
      {"encrypted PEM key",
       [&](auto& o) {
         o.private_key = {pem_.private_text};
         o.private_key_passphrase = kPassphrase;
       },
       "Accepted publickey for root"},
      {"password",
       [&](auto& o) {
         o.password = kRootPassword;
         o.user = "";  // logs in as root
       },
       "Accepted password for root"},
      // The password is tried first; refused, the key still logs in.
      {"wrong password, then the key",
       [&](auto& o) {
         o.password = "not-the-password";
         o.private_key = {key_.private_text};
       },
       "Failed password for root"},
  };
  // 10 MiB is 10485760 bytes, so with its 65536-byte buffer EchoBulk needs at least 160 reads for
  // each case.
  std::string data = nettest::Pattern(10 * 1024 * 1024, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    c.set(options);
    auto out = Make(options);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    auto got = Echo(**out, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compared with == inside EXPECT_TRUE so that a failure prints a short note instead of two 10
    // MiB strings.
    EXPECT_TRUE(*got == data) << "bytes differ";
    // sshd writes its log from another process, so the line may appear a little after the echo is
    // done.
    EXPECT_TRUE(testutil::WaitUntil([&] { return sshd_->Log().find(c.method) != std::string::npos; }))
        << sshd_->Log();
  }
  // Earlier cases logged accepted keys too, so finding that text anywhere would prove nothing
  // about the last case. Only that case sends a wrong password; an accepted key after the first
  // failure is therefore its own.
  std::string log = sshd_->Log();
  size_t failed = log.find("Failed password for root");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_NE(log.find("Accepted publickey for root", failed), std::string::npos) << log;
}

TEST_F(SSHOutboundTest, ManyChannelsShareOneConnection) {
  auto options = Options();
  options.private_key = {key_.private_text};
  auto out = Make(options);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  constexpr int kChannels = 24;
  // Every channel to a name the server resolves, all at once.
  auto to = network::Socksaddr::FromFqdn("localhost", echo_.port());
  auto results = RunResult(io_, [&]() -> network::Task<Result<std::vector<std::string>>> {
    // One slot for each channel, written only by the coroutine with that index, so the order in
    // which channels finish does not matter. The optional is empty until then.
    std::vector<std::optional<Result<std::string>>> got(kChannels);
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<void>> done;
    // Each coroutine copies i, because the loop has moved on by the time it runs. The rest is
    // taken by reference, which holds because this coroutine waits for every future before it
    // returns.
    for (int i = 0; i < kChannels; ++i)
      done.push_back(boost::asio::co_spawn(
          ex,
          [&, i]() -> network::Task<void> {
            auto conn = co_await (*out)->DialContext(Context::Background(), "tcp", to);
            if (!conn) {
              got[i] = conn.error();
              co_return;
            }
            // The check after the run rebuilds the same pattern from i, so slot i must hold the
            // answer to channel i.
            got[i] = co_await EchoBulk(**conn, nettest::Pattern(300000, unsigned(i)));
            (void)(*conn)->Close();
          },
          boost::asio::use_future));
    // Wait without blocking the io thread.
    for (auto& f : done)
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // The channels run on this same executor; a blocking wait on the future would hold up the
        // coroutines it waits for.
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    std::vector<std::string> texts;
    for (auto& g : got) {
      // The first * opens the optional and the test is on the Result inside. With several
      // failures, the lowest index is reported.
      if (!*g) co_return g->error();
      texts.push_back(std::move(**g));
    }
    co_return texts;
  });
  ASSERT_TRUE(results.ok()) << results.error().Text();
  for (int i = 0; i < kChannels; ++i) EXPECT_TRUE((*results)[i] == nettest::Pattern(300000, unsigned(i))) << i;
  // No connection existed when the 24 dials began, so a single login means that those arriving
  // during the handshake waited for it instead of starting their own.
  EXPECT_EQ(Logins(), 1u) << sshd_->Log();

  // A change of the network ends the connection; the next dial opens another.
  (*out)->InterfaceUpdated();
  auto again = Echo(**out, "after the reset");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The count runs over the whole log: one login from the channels above and one from this dial.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Logins() == 2; })) << sshd_->Log();
}

TEST_F(SSHOutboundTest, HostKeysAndLoginsRefused) {
  // Despite its name this is not the key sshd serves, nor is it authorized there. It acts as the
  // wrong pin in some cases and as the unknown login key in another.
  auto server_key = sshtest::MakeKey(dir_.path() + "/other_host", "ed25519", "");
  std::string served = sshd_->host_key().public_line;
  // The served key's type and base64 text, as the mismatch names them.
  std::string served_text = served.substr(0, served.rfind(' '));
  struct Case {
    const char* name;
    std::function<void(option::SSHOutboundOptions&)> set;
    std::string error;  // empty: the dial succeeds
  };
  std::vector<Case> cases = {
      {"pinned key matches",
       [&](auto& o) {
         o.private_key = {key_.private_text};
         // The first pin does not match and the second does: one match in the list is enough.
         o.host_key = {server_key.public_line, served};
       },
       ""},
      {"pinned key differs",
       [&](auto& o) {
         o.private_key = {key_.private_text};
         o.host_key = {server_key.public_line};
       },
       "connect to ssh server: host key mismatch, server send " + served_text},
      {"wrong password", [&](auto& o) { o.password = "not-the-password"; }, "connect to ssh server: "},
      {"unknown key", [&](auto& o) { o.private_key = {server_key.private_text}; }, "connect to ssh server: "},
      {"host key algorithm the server lacks",
       [&](auto& o) {
         o.private_key = {key_.private_text};
         // This sshd has only an ed25519 host key, so the two sides share no host key algorithm
         // and the key exchange fails before any login.
         o.host_key_algorithms = {"ecdsa-sha2-nistp256"};
       },
       "connect to ssh server: "},
      {"host key algorithms in order",
       [&](auto& o) {
         o.private_key = {key_.private_text};
         // The server lacks the first name, so negotiation has to move on to the second.
         o.host_key_algorithms = {"ecdsa-sha2-nistp256", "ssh-ed25519"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    c.set(options);
    auto out = Make(options);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    auto got = Echo(**out, "hello");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "hello");
      continue;
    }
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
    // For the mismatch the whole text is fixed, so nothing may follow the served key.
    if (std::string(c.name) == "pinned key differs") {
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // Every dial fails again the same way.
    auto second = Echo(**out, "hello");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Text().rfind(c.error, 0), 0u) << second.error().Text();
  }
}

TEST_F(SSHOutboundTest, CreationRefusesBadKeys) {
  // The base64 field of an ed25519 key, to be named as another type.
  std::string ed25519 = key_.public_line.substr(key_.public_line.find(' ') + 1);
  ed25519 = ed25519.substr(0, ed25519.find(' '));
  struct Case {
    const char* name;
    std::function<void(option::SSHOutboundOptions&)> set;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"encrypted key without passphrase", [&](auto& o) { o.private_key = {encrypted_.private_text}; },
       "parse private key: "},
      {"encrypted key, wrong passphrase",
       [&](auto& o) {
         o.private_key = {encrypted_.private_text};
         o.private_key_passphrase = "wrong";
       },
       "parse private key: "},
      {"PEM key, wrong passphrase",
       [&](auto& o) {
         o.private_key = {pem_.private_text};
         o.private_key_passphrase = "wrong";
       },
       "parse private key: "},
      {"not a key", [&](auto& o) { o.private_key = {"-----BEGIN NOTHING-----", "abc", "-----END NOTHING-----"}; },
       "parse private key: "},
      {"missing key file", [&](auto& o) { o.private_key_path = dir_.path() + "/absent"; }, "read private key: "},
      {"bad host key", [&](auto& o) { o.host_key = {"ssh-ed25519 !!!"}; }, "parse host key "},
      {"host key of another type", [&](auto& o) { o.host_key = {"ssh-rsa " + ed25519}; }, "parse host key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    c.set(options);
    auto out = Make(options);
    // These faults are found while the options are read, before any dial; in
    // HostKeysAndLoginsRefused creation succeeds and the dial fails.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text().rfind(c.prefix, 0), 0u) << out.error().Text();
    EXPECT_EQ(out.error().Text().find(kPassphrase), std::string::npos);
  }

  // A key given as a list of lines is the key's text; the path is then not read.
  std::vector<std::string> lines;
  std::istringstream text(key_.private_text);
  // getline drops the line breaks, so the outbound has to put them back before the key can be
  // parsed.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  auto options = Options();
  options.private_key = lines;
  // The same missing path made creation fail in the cases above, so success here shows that it was
  // not opened.
  options.private_key_path = dir_.path() + "/absent";
  auto out = Make(options);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  auto got = Echo(**out, "by lines");
  ASSERT_TRUE(got.ok()) << got.error().Text();
}

TEST_F(SSHOutboundTest, OnlyStreamsAndNoDeadlines) {
  auto options = Options();
  options.private_key = {key_.private_text};
  auto out = Make(options);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)->Network(), std::vector<std::string>{"tcp"});
  // Without pinned keys every server key is taken, and the log says so.
  EXPECT_EQ(logger_->Lines().back(),
            (testing::CaptureLogger::Line{log::kLevelWarn,
                                          "ssh outbound ssh-out has no host_key: the server's host key is not checked"}));
  // ASSERT macros contain a plain return, which a coroutine does not allow. Each broken
  // expectation therefore becomes an Error with a text of its own, and the checks after the run
  // report it.
  auto results = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto udp = co_await (*out)->DialContext(Context::Background(), "udp", echo_.addr());
    if (udp) co_return Error::New("udp dial succeeded");
    auto packet = co_await (*out)->ListenPacket(Context::Background(), echo_.addr());
    if (packet || !packet.error().Is(network::ErrInvalidArgument())) co_return Error::New("packet listen");
    auto conn = co_await (*out)->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!conn) co_return conn.error();
    // The refusal is kept and judged after the close, so the connection is closed whichever way
    // the check goes.
    Error deadline = (*conn)->SetReadDeadline(std::chrono::steady_clock::now());
    (void)(*conn)->Close();
    if (!deadline.Is(network::ErrInvalidArgument())) co_return Error::New("deadline accepted");
    co_return udp.error().Text();
  });
  ASSERT_TRUE(results.ok()) << results.error().Text();
  EXPECT_EQ(*results, "unsupported protocol: udp");
}

// The identification string is drawn once per outbound: a server that
// only reads it and hangs up sees the same line on every connection.
TEST(SSHClientVersionTest, DrawnOncePerOutbound) {
  nettest::PosixListener listener;
  nettest::IoThread io;
  auto logger = std::make_shared<testing::CaptureLogger>();
  std::vector<std::string> seen;
  std::thread server([&] {
    // Two outbounds with two dials each make four connections. They are taken one at a time, in
    // dial order, so seen[0] and seen[1] belong to the first outbound. The server sends nothing,
    // so the client has to identify itself without waiting for the server's line.
    for (int i = 0; i < 4; ++i) {
      int fd = ::accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) return;
      // Reading stops at the line feed, at 256 bytes or when the client closes. The line feed is
      // dropped but the carriage return stays, which is why the pattern below ends in \r.
      std::string line;
      char c;
      while (line.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
      seen.push_back(line);
      ::close(fd);
    }
  });
  // Allows 7.0 to 7.9 and 8.0 to 8.8, 19 versions in all, with nothing after the number:
  // "OpenSSH_8.9" or a patch suffix such as "p1" does not match.
  std::regex version(R"(SSH-2\.0-OpenSSH_(7\.[0-9]|8\.[0-8])\r)");
  std::set<std::string> per_outbound;
  for (int o = 0; o < 2; ++o) {
    option::SSHOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = listener.port();
    options.password = "x";
    auto out = ssh::NewOutbound(Context::Background(), nullptr, logger, "ssh", options);
    ASSERT_TRUE(out.ok());
    for (int d = 0; d < 2; ++d) {
      auto got = RunResult(io, [&]() -> network::Task<Result<network::ConnPtr>> {
        co_return co_await (*out)->DialContext(Context::Background(), "tcp", listener.addr());
      });
      // The hang-up fails the dial and leaves no connection to reuse, so the next dial has to
      // connect afresh and send its line again.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text().rfind("connect to ssh server: ", 0), 0u) << got.error().Text();
    }
    (void)(*out)->Close();
  }
  // The thread fills `seen` without a lock, so the vector may be read only after the join.
  server.join();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& line : seen) EXPECT_TRUE(std::regex_match(line, version)) << line;
  // Lines are compared within one outbound only; two outbounds may happen to draw the same
  // version.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[2], seen[3]);

  // A configured one is sent as it stands.
  option::SSHOutboundOptions options;
  options.client_version = "SSH-2.0-Tunnel_1.0";
  auto out = ssh::NewOutbound(Context::Background(), nullptr, logger, "ssh", options);
  ASSERT_TRUE(out.ok());
  // NewOutbound returns the general interface, so the cast is needed to reach Config(). Nothing is
  // dialed here: the settled options are read directly.
  EXPECT_EQ(static_cast<ssh::Outbound&>(**out).Config().client_version, "SSH-2.0-Tunnel_1.0");
  // No user was set above, so the name was filled in at creation.
  EXPECT_EQ(static_cast<ssh::Outbound&>(**out).Config().user, "root");
}

}  // namespace
}  // namespace quorlane
