/*
 * Checks that a second start with the same id hands its arguments and working directory to the
 * running one over a Unix socket in XDG_RUNTIME_DIR. Acquire gives a non-null guard to the start
 * that becomes the running one and a null one to a start that was handed over. Hand-overs arrive
 * through the GLib main context, so a test has to iterate it while another thread or process
 * connects.
 */
#include "platform/desktop/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace tamrik {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamrik-single-XXXXXX";
    // mkdtemp writes the real name over the X's in place, so `pattern` must be a writable array
    // and is the path from here on.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the default main context until `done` or a bound of 10 s.
  template <typename F>
  bool Iterate(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // FALSE keeps the iteration from blocking, so `done` and the deadline are looked at again
      // even when no event arrives.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  fs::path dir_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsOverToTheFirst) {
  auto first = SingleInstance::Acquire("com.tamrik.test", {"--a"}, "/");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->socket_path(), (dir_ / "com.tamrik.test.sock").string());
  // The socket file must give no rights to group or others.
  EXPECT_EQ(fs::status(dir_ / "com.tamrik.test.sock").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  std::vector<std::string> got_args;
  std::string got_cwd;
  int calls = 0;
  (*first)->Listen([&](std::vector<std::string> args, std::string cwd) {
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    ++calls;
  });
  // The second round shows that the listener goes on serving after a hand-over.
  for (int round = 1; round <= 2; ++round) {
    // Runs on another thread because this one has to drive the main context that delivers the
    // hand-over.
    auto second = std::async(std::launch::async, [] {
      return SingleInstance::Acquire("com.tamrik.test", {"x", "", "ünï"}, "/tmp/work dir");
    });
    ASSERT_TRUE(Iterate([&] { return calls == round; }));
    auto result = second.get();
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_FALSE(*result);  // handed over
    // The empty argument must arrive as an argument of its own and not be dropped or taken for the
    // end of the list.
    EXPECT_EQ(got_args, (std::vector<std::string>{"x", "", "ünï"}));
    EXPECT_EQ(got_cwd, "/tmp/work dir");
  }

  // Once the first ends, the next start runs on its own.
  first->reset();
  EXPECT_FALSE(fs::exists(dir_ / "com.tamrik.test.sock"));
  auto next = SingleInstance::Acquire("com.tamrik.test", {}, "/");
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  // A socket file whose server is gone, as a crash leaves it.
  const std::string path = (dir_ / "com.tamrik.test.sock").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing a bound socket does not remove its file, and nothing listens behind it any more.
  close(fd);
  auto guard = SingleInstance::Acquire("com.tamrik.test", {}, "/");
  ASSERT_TRUE(guard.ok()) << guard.error().Text();
  EXPECT_TRUE(*guard);
}

TEST_F(SingleInstanceTest, AHandOverFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = SingleInstance::Acquire("com.tamrik.test", {}, "/");
  ASSERT_TRUE(first.ok() && *first);
  int calls = 0;
  (*first)->Listen([&](std::vector<std::string>, std::string) { ++calls; });
  // Open the way in, so that only the peer check stands in between.
  chmod(dir_.c_str(), 0755);
  chmod((*first)->socket_path().c_str(), 0666);

  const std::string path = (*first)->socket_path();
  const pid_t child = fork();
  // Exit codes tell the outcomes apart: 0 refused, 1 answered, 3 and 4 a failed setup. _exit keeps
  // the forked copy from running the parent's exit handlers and flushing its buffers.
  if (child == 0) {
    if (setuid(65534) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(4);
    // sizeof counts the literal's own terminator, so the send below leaves it out and passes four
    // bytes: "/", NUL, "x", NUL.
    const char message[] = "/\0x\0";
    // The server may have closed the connection already, which counts as a refusal; MSG_NOSIGNAL
    // turns that into an error instead of a fatal SIGPIPE.
    if (send(fd, message, sizeof(message) - 1, MSG_NOSIGNAL) < 0) _exit(0);
    shutdown(fd, SHUT_WR);
    char reply[8];
    _exit(recv(fd, reply, sizeof(reply), 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ::testing::internal::CaptureStderr();
  // WNOHANG lets the context keep running while the child waits for its reply; a blocking wait
  // here would stop the server side.
  ASSERT_TRUE(Iterate([&] { return waitpid(child, &status, WNOHANG) == child; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(err, "single instance: refused a hand-over from uid 65534\n");
}

}  // namespace
}  // namespace tamrik
