/*
 * Tests the memory formatter and the debug HTTP server from the outside, with the curl program as
 * the client. ApplyDebugOptions starts the server or stops it, DebugServerEndpoint tells where it
 * listens, and Curl turns one request into a status, a body and headers. The server belongs to the
 * process and not to a test, so a test that starts it must stop it again by applying empty
 * options.
 */
#include "core/kellu/debug.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/kellu/debug_server.h"

// POSIX leaves this declaration to the program. Passing it on gives curl the environment of the
// test.
extern char** environ;

namespace quorlane::kellu {
namespace {

// Units step by 1024. Below ten units one decimal is kept, so 1536 / 1024 gives "1.5 kB". 10239 /
// 1024 is 9.999, which rounds up and must read "10 kB", not "10.0 kB". The largest 64-bit value is
// just under 16 times 2^60 and gives "16 EB".
TEST(FormatMemory, UnitsAndDecimals) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},       {9, "9 B"},       {10, "10 B"},         {1023, "1023 B"},         {1024, "1.0 kB"},
      {1536, "1.5 kB"}, {10239, "10 kB"}, {10 * 1024, "10 kB"}, {300ull << 20, "300 MB"}, {(3ull << 30) / 2, "1.5 GB"},
      {~0ull, "16 EB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(FormatMemory(bytes), text) << bytes;
}

// Runs curl against the server; returns the status line code, then the body.
struct Reply {
  // Text as curl prints it, "000" when no HTTP answer came.
  std::string status;
  std::string body;
  std::string headers;
};
// Spawns curl with its output on a pipe, reads to the end, then collects the exit status. The
// extra arguments go in front of the fixed ones.
Reply Curl(const std::string& url, std::vector<std::string> extra = {}) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The write-out format puts a newline and the status code after the body, so both travel through
  // the same pipe.
  std::vector<std::string> args{"curl", "-s", "-D", "/dev/stderr", "-o", "-", "-w", "\n%{http_code}", url};
  // Inserted after element 0, which has to stay the program name.
  args.insert(args.begin() + 1, extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Headers go to a file so the body stays clean.
  char header_path[] = "/tmp/curl-headers-XXXXXX";
  int header_fd = mkstemp(header_path);
  posix_spawn_file_actions_adddup2(&actions, header_fd, 2);
  pid_t pid;
  EXPECT_EQ(posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  close(out[1]);
  std::string output;
  char buf[4096];
  // Reading comes before waitpid: a body larger than the pipe's buffer would block curl, and the
  // wait would never return.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Reply reply;
  // The last newline is the one from the write-out format. "num_symbols: 1\n\n200" splits into the
  // body "num_symbols: 1\n" and the status "200".
  auto nl = output.rfind('\n');
  reply.status = output.substr(nl + 1);
  reply.body = output.substr(0, nl);
  // The child's descriptor 2 shares this file offset, so it has to be rewound before reading.
  lseek(header_fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(header_fd, buf, sizeof buf)) > 0;) reply.headers.append(buf, n);
  close(header_fd);
  unlink(header_path);
  return reply;
}

TEST(DebugServer, AnswersCurlUnderDebug) {
  option::DebugOptions options;
  // Port 0 lets the system pick a free port, and the endpoint below reports the real one.
  options.listen = "127.0.0.1:0";
  ASSERT_FALSE(ApplyDebugOptions(options));
  auto endpoint = DebugServerEndpoint();
  ASSERT_TRUE(endpoint);
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint->port());

  Reply memory = Curl(base + "/debug/memory");
  EXPECT_EQ(memory.status, "200");
  // The ordered variant keeps the keys as sent, so the comparison below also checks their order.
  auto json = nlohmann::ordered_json::parse(memory.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"heap", "stack", "idle", "threads", "rss"}));
  const std::regex size(R"(\d+ B|\d\.\d [kMGTPE]B|\d{2,4} [kMGTPE]B)");
  for (const char* key : {"heap", "stack", "idle"})
    EXPECT_TRUE(std::regex_match(json[key].get<std::string>(), size)) << json[key];
  EXPECT_GE(json["threads"].get<int64_t>(), 2) << "the server's own threads run";
  EXPECT_GT(json["rss"].get<int64_t>(), 0);
  // Looks at the raw body, since parsing drops the whitespace.
  EXPECT_NE(memory.body.find("\n  \"heap\""), std::string::npos) << "indented by two blanks";

  Reply gc = Curl(base + "/debug/gc");
  EXPECT_EQ(gc.status, "204");
  EXPECT_EQ(gc.body, "");

  Reply redirect = Curl(base + "/debug/pprof");
  // curl doesn't follow redirects unless told to, so the 301 itself is visible.
  EXPECT_EQ(redirect.status, "301");
  EXPECT_NE(redirect.headers.find("Location: /debug/pprof/"), std::string::npos) << redirect.headers;

  EXPECT_EQ(Curl(base + "/debug/pprof/").status, "200");
  EXPECT_EQ(Curl(base + "/debug/pprof/symbol").body, "num_symbols: 1\n");
  EXPECT_EQ(Curl(base + "/debug/pprof/trace").status, "501");
  EXPECT_EQ(Curl(base + "/debug/pprof/heap").status, "501");
  EXPECT_EQ(Curl(base + "/debug/pprof/nonsense").status, "404");
  EXPECT_EQ(Curl(base + "/debug/memory", {"-X", "POST"}).status, "405");
  EXPECT_NE(Curl(base + "/debug/pprof/cmdline").body.find("core_tests"), std::string::npos);

  // The next core without "listen" stops the server.
  ASSERT_FALSE(ApplyDebugOptions({}));
  EXPECT_FALSE(DebugServerEndpoint());
  // The connection is refused, so curl has no status to print.
  EXPECT_EQ(Curl(base + "/debug/memory").status, "000");
}

// A build with the profiler linked in serves a gperftools CPU profile; any
// other refuses it rather than faking one.
TEST(DebugServer, CPUProfileIsAGperftoolsProfileOrRefused) {
  option::DebugOptions options;
  options.listen = "127.0.0.1:0";
  ASSERT_FALSE(ApplyDebugOptions(options));
  const std::string base = "http://127.0.0.1:" + std::to_string(DebugServerEndpoint()->port());
  Reply profile = Curl(base + "/debug/pprof/profile?seconds=1");
#if QUORLANE_CPU_PROFILER
  EXPECT_EQ(profile.status, "200");
  // The legacy CPU profile begins with the words 0, 3, 0 (header count,
  // header words, version).
  ASSERT_GE(profile.body.size(), 3 * sizeof(uintptr_t));
  // The profile is a run of native machine words. The size check above keeps the two reads below
  // within the body.
  const auto* words = reinterpret_cast<const uintptr_t*>(profile.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(Curl(base + "/debug/pprof/profile?seconds=x").status, "400");
#else
  EXPECT_EQ(profile.status, "501");
  EXPECT_NE(profile.body.find("no CPU profiler"), std::string::npos) << profile.body;
  // The index page must not offer a profile that the server would refuse.
  EXPECT_EQ(Curl(base + "/debug/pprof/").body.find("profile?seconds"), std::string::npos);
#endif
  ASSERT_FALSE(ApplyDebugOptions({}));
}

TEST(DebugServer, BadListenAddressIsLoggedNotFatal) {
  option::DebugOptions options;
  // An address without a port can't be listened on. Applying it returns no error, and no server is
  // running afterwards.
  options.listen = "127.0.0.1";
  EXPECT_FALSE(ApplyDebugOptions(options));
  EXPECT_FALSE(DebugServerEndpoint());
}

}  // namespace
}  // namespace quorlane::kellu
