// The stream sniff driver against real clients on loopback: each client
// connects to a listener of the test, and PeekStream names what it sends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/common/sniff/peek.h"
#include "tests/core/common/network/net_test_util.h"

// The environment handed to posix_spawnp below, so that a client sees the same variables as the
// test.
extern char** environ;

namespace quorlane::sniff {
namespace {

using namespace std::chrono_literals;

// The shell's "command -v" exits with 0 only when it finds the program, and its output is thrown
// away.
bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A client process, killed and reaped when the test is done with it.
class Client {
 public:
  // Takes argv by value because args holds pointers into these strings, which must stay in place
  // until the spawn call has returned. The list must hold at least the program name.
  explicit Client(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard streams go to /dev/null, so a client finds its input at an end and cannot
    // mix its output into the test's.
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The call returns an error number and does not promise a usable pid after a failure, so pid_
    // is set back to -1 for the destructor.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Client() {
    // Needed before the kill: a pid of 0 or -1 would signal a whole group of processes and not one
    // client.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(PeekStreamLive, RealClientsAreNamed) {
  struct Case {
    std::vector<std::string> argv;  // "PORT" is replaced
    // Only the start of the client name is compared, since the rest of it depends on the installed
    // release. An empty prefix accepts any name.
    std::string_view protocol, domain, client_prefix;
  };
  const std::vector<Case> cases = {
      {{"curl", "-s", "--max-time", "5", "--resolve", "name.test:PORT:127.0.0.1", "http://name.test:PORT/"},
       "http",
       "name.test",
       ""},
      {{"curl", "-s", "--max-time", "5", "--resolve", "name.test:PORT:127.0.0.1", "https://name.test:PORT/"},
       "tls",
       "name.test",
       ""},
      {{"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", "name.test"}, "tls", "name.test", ""},
      {{"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-noservername"}, "tls", "", ""},
      {{"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-p",
        "PORT", "127.0.0.1"},
       "ssh",
       "",
       "OpenSSH_"},
      {{"dig", "+tcp", "+tries=1", "+time=3", "@127.0.0.1", "-p", "PORT", "name.test"}, "dns", "", ""},
  };
  nettest::IoThread io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    if (!OnPath(c.argv[0])) {
      ADD_FAILURE() << c.argv[0] << " is not installed (scripts/setup.sh installs it)";
      // Marks the test as failed but goes on, so one missing program does not hide the results of
      // the others.
      continue;
    }
    nettest::PosixListener listener;
    std::vector<std::string> argv = c.argv;
    for (auto& a : argv) {
      size_t at = a.find("PORT");
      if (at != std::string::npos) a.replace(at, 4, std::to_string(listener.port()));
    }
    // Declared after the listener, so it is destroyed first: the client is gone before its
    // listener closes.
    Client client(argv);
    int fd = listener.Accept();
    ASSERT_GE(fd, 0) << "the client did not connect";
    Findings md;
    auto buffer = network::Buffer::Get(kSniffBufferSize);
    Error err = io.Run([&]() -> network::Task<Error> {
      // The socket takes over the accepted descriptor, so closing the connection closes it and the
      // test must not do so again.
      auto conn = network::TcpConn::Make(boost::asio::ip::tcp::socket(io.io(), boost::asio::ip::tcp::v4(), fd));
      Error result = co_await PeekStream(Context(), md, *conn, {}, buffer, 5s, kDefaultStreamSniffers);
      (void)conn->Close();
      co_return result;
    });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(md.protocol, c.protocol);
    EXPECT_EQ(md.domain, c.domain);
    EXPECT_EQ(md.client.substr(0, c.client_prefix.size()), c.client_prefix);
  }
}

}  // namespace
}  // namespace quorlane::sniff
