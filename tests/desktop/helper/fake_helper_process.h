// Runs the scriptable fake helper as a child process for one test, and the
// command table over a task runner whose replies the test waits for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/app_context.h"
#include "desktop/src/lib/commands.h"

extern char** environ;

namespace tamrik::testing {

// A fresh directory that goes with the object.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tamrik-helper-test-XXXXXX";
    path_ = mkdtemp(pattern);
    chmod(path_.c_str(), 0777);  // a fake of another uid writes its socket here
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process for one test: started with `argv`, considered ready once
// its standard output has shown `ready_text` (within 10 s); terminated,
// then killed, when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& ready_text) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && output_.find(ready_text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    ready_ = output_.find(ready_text) != std::string::npos;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ready() const { return ready_; }
  // What it wrote up to being ready.
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string output_;
};

// The fixture programs the build made beside the tests. Their paths are
// defined in one small unit (fixture_binaries.cc), so the build directory
// stays off the other units' command lines and another clone's build hits
// the compiler cache for them.
extern const char* const kFakeHelperBinary;
extern const char* const kFakeSystemdBinary;

class FakeHelper {
 public:
  // Starts the fake on `socket` with the method table `methods`; `extra`
  // adds top-level keys (uid, busy_ms).
  FakeHelper(const TempDir& dir, const std::string& socket, Json methods, Json extra = Json::object())
      : script_(dir.path() + "/script.json"), record_(dir.path() + "/record.jsonl") {
    Json script = std::move(extra);
    script["socket"] = socket;
    script["record"] = record_;
    script["methods"] = std::move(methods);
    top_ = script;
    Write(script);
    child_.emplace(std::vector<std::string>{kFakeHelperBinary, script_}, "ready");
  }
  bool ready() const { return child_->ready(); }

  // Replaces the method table; the fake reads it at its next request.
  void SetMethods(Json methods) {
    Json script = top_;
    script["methods"] = std::move(methods);
    Write(script);
  }
  // The requests seen so far, in order.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::istringstream lines(ReadFile(record_));
    std::string line;
    while (std::getline(lines, line)) out.push_back(Json::parse(line));
    return out;
  }
  void ClearRequests() { std::ofstream(record_, std::ios::trunc); }

 private:
  void Write(const Json& script) {
    const std::string temp = script_ + ".new";
    std::ofstream(temp) << script.dump();
    std::rename(temp.c_str(), script_.c_str());
  }

  std::string script_, record_;
  Json top_;
  std::optional<Child> child_;
};

// JSON values equal whatever the order of their keys.
inline bool SameJson(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct RecordingApp : AppHandle {
  std::mutex mutex;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> exits;
  void ShowMainWindow() override {}
  void RequestExit(int code) override {
    std::lock_guard lock(mutex);
    exits.emplace_back(code, std::chrono::steady_clock::now());
  }
  // A copy taken under the lock: an exit may be requested from the
  // command's own thread while the test reads.
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> Exits() {
    std::lock_guard lock(mutex);
    return exits;
  }
  bool EmitAll(std::string_view, const Json&) override { return true; }
};

// The whole command table as the main window's page reaches it. The
// subscription service is reached only at `api_addresses` (none: every
// service request fails before it is sent).
class Commands {
 public:
  explicit Commands(HelperLimits limits = {}, HelperProbes probes = {}, std::vector<std::string> api_addresses = {})
      : helper_(limits, std::move(probes)),
        remote_([] { return std::chrono::steady_clock::now(); }, std::move(api_addresses), {}) {
    auto context = BuildAppContext(AssetStore());
    context_.emplace(std::move(context).value());
    bridge_.emplace(context_->authority);
    RegisterShellCommands(*bridge_, services_);
  }

  // The call's outcome: true and the value, or false and the failure text.
  std::pair<bool, Json> Call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = promise->get_future();
    const Json message = {{"cmd", name}, {"args", std::move(args)}};
    bridge_->Handle(message.dump(), {"main", "main", "tamrik://localhost/", true},
                    std::make_shared<Reply>([promise](bool ok, const Json& value) {
                      promise->set_value({ok, value});
                    }));
    if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      return {false, "no reply within 40 s"};
    }
    return future.get();
  }

  RecordingApp& app() { return app_; }
  TrafficSample& traffic() { return traffic_; }
  HelperClient& helper() { return helper_; }

 private:
  Tray tray_;
  RecordingApp app_;
  HelperClient helper_;
  TrafficSample traffic_;
  ApiState remote_;
  TaskRunner tasks_;
  CommandServices services_{tray_, app_, tasks_, helper_, traffic_, remote_};
  std::optional<AppContext> context_;
  std::optional<Bridge> bridge_;
};

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_("/tmp/tamrik-stderr-" + std::to_string(getpid()) + ".txt") {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace tamrik::testing
