// The two self-update flows end to end: a manifest and a package served
// over HTTPS on loopback, packages signed by minisign, and the flow run as
// a program of its own (an installed update ends the process), whose
// events, question and exit are compared with what the user must see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/src/lib/bridge.h"
#include "tests/desktop/api/service_fixture.h"
#include "tests/desktop/update/minisign_keys.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace tamrik::testing {

extern const char* const kUpdateProbeBinary;

namespace {

using testutil::WaitUntil;

// What one probe process left behind: standard output as one JSON value per line and standard
// error as text. The exit code is -1 when a signal ended the process.
struct ProbeRun {
  int exit_code = -1;
  std::vector<Json> lines;
  std::string err;
  // The events' (phase, version) in order, a missing version as "".
  std::vector<std::pair<std::string, std::string>> Phases() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& line : lines) {
      if (!line.contains("event")) continue;
      const Json& p = line["payload"];
      out.emplace_back(p["phase"], p["version"].is_string() ? p["version"].get<std::string>() : "");
    }
    return out;
  }
  std::vector<Json> Payloads() const {
    std::vector<Json> out;
    for (const Json& line : lines) {
      if (line.contains("event")) out.push_back(line["payload"]);
    }
    return out;
  }
  // Gives the text of the first question, or "" when the user was not asked.
  std::string Dialog() const {
    for (const Json& line : lines) {
      if (line.contains("dialog")) return line["dialog"];
    }
    return "";
  }
};

using Phases = std::vector<std::pair<std::string, std::string>>;

class UpdateFlowTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    // The keys are made once for the whole suite, since making them runs an outside program twice.
    keys_ = new MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    ServiceTest::TearDownTestSuite();
  }

  void SetUp() override {
    ServiceTest::SetUp();
    // The manifest carries the package's URL, so the address must be known before Manifest is
    // called below.
    base_ = Service().Listen();
    std::filesystem::create_directories(dir_ + "/app");
    target_ = dir_ + "/app/tamrik-desktop";
    // The old program. TargetUnchanged compares with this same text, so both have to change
    // together.
    WriteFileText(target_, "#!/bin/sh\nexit 9\n");
    chmod(target_.c_str(), 0755);
    // The new program records how it was started.
    package_ = "#!/bin/sh\necho \"$0|$1|$2\" > " + dir_ + "/ran\n";
    // By default a properly signed newer version is served; tests that need something else call
    // Serve again.
    Serve(Manifest("1.2.0", Base64Of(keys_->Sign(0, package_, "timestamp:1\tfile:tamrik-desktop"))));
    Service().Override("GET /pkg", [this](const Recorded&) { return ServiceReply{200, package_}; });
  }

  std::string Manifest(const std::string& version, const std::string& signature, Json extra = Json::object()) {
    Json m = {{"version", version}, {"notes", "plain notes"}, {"pub_date", "2026-01-01T00:00:00Z"},
              {"url", base_ + "/pkg"}, {"signature", signature}};
    // Fields in `extra` replace those of the same name and add new ones, so {"notes", " \n "}
    // overrides the plain notes.
    m.update(extra);
    return m.dump();
  }
  void Serve(std::string manifest) {
    Service().Override("GET /latest.json", [manifest](const Recorded&) { return ServiceReply{200, manifest}; });
  }

  // Runs one flow in a process of its own and collects its output. `answer` is the reply to the
  // question. An empty `pubkey` stands for key 0, and "none" for a build without a key.
  ProbeRun Run(const char* flow, const std::string& answer = "yes", const std::string& lang = "en",
               std::string pubkey = "") {
    if (pubkey.empty()) pubkey = Base64Of(keys_->PublicKeyFile(0));
    // Has to come after the check for an empty key; the other way round, "none" would be cleared
    // and then filled with key 0.
    if (pubkey == "none") pubkey.clear();
    const std::string out = dir_ + "/probe.out", err = dir_ + "/probe.err";
    // The child gets just these variables, not the test's environment. TAMRIK_TEST_CA_FILE must be
    // set here, because a std::string cannot be made from a null pointer.
    std::vector<std::string> env = {"PROBE_ENDPOINT=" + endpoint_.value_or(base_ + "/latest.json"),
                                    "PROBE_PUBKEY=" + pubkey,
                                    "PROBE_TARGET=" + target_,
                                    "PROBE_ANSWER=" + answer,
                                    "PROBE_LANGUAGE=" + lang,
                                    "TAMRIK_TEST_CA_FILE=" + std::string(std::getenv("TAMRIK_TEST_CA_FILE")),
                                    "PATH=/usr/bin:/bin"};
    // The pointers lead into the strings of `env`, which must stay unchanged until the spawn; the
    // null pointer marks the end of the list.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // loop below just polls for its end. O_TRUNC clears what an earlier run in the same test
    // wrote.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(kUpdateProbeBinary), const_cast<char*>(flow), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, kUpdateProbeBinary, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ProbeRun run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid returns 0 while the child is still running. After 60 s it is killed and then reaped
    // with a blocking wait, which leaves a signal status and so an exit code of -1.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the probe did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(ReadFileText(out));
    // A line that is not JSON makes parse throw and fails the test, so the probe must print
    // nothing else on standard output.
    for (std::string line; std::getline(lines, line);) run.lines.push_back(Json::parse(line));
    run.err = ReadFileText(err);
    return run;
  }

  bool TargetUnchanged() { return ReadFileText(target_) == "#!/bin/sh\nexit 9\n"; }

  static MinisignKeys* keys_;
  std::string base_, target_, package_;
  // When unset, the probe asks the fake service for its manifest; the test of a dead endpoint puts
  // another address here.
  std::optional<std::string> endpoint_;
};
MinisignKeys* UpdateFlowTest::keys_ = nullptr;

TEST_F(UpdateFlowTest, AcceptedUpdateReplacesTheProgramAndStartsIt) {
  const ProbeRun run = Run("interactive");
  EXPECT_EQ(run.Phases(),
            (Phases{{"checking", ""}, {"available", "1.2.0"}, {"downloading", "1.2.0"}, {"installing", "1.2.0"}}));
  for (const Json& p : run.Payloads()) {
    // Stays null although the manifest has a pub_date.
    EXPECT_TRUE(p["publishedAt"].is_null());
    EXPECT_TRUE(p["message"].is_null());
  }
  // An installed update ends with 0, while the flows that install nothing end with 3 in the tests
  // below.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines.back(), Json({{"released", true}}));
  EXPECT_EQ(ReadFileText(target_), package_);
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The replaced file must have the
  // 0755 that SetUp gave the old one.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The new program ran with the old one's arguments; no staging is left.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir_ + "/ran"); }, std::chrono::seconds(10)));
  // The shell creates the file before echo writes to it, so the file's existence does not yet mean
  // that it has content.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(dir_ + "/ran").size() > 0; }, std::chrono::seconds(10)));
  // The new program is started under the target path, and "two words" arrives as a single
  // argument, not split at the space.
  EXPECT_EQ(ReadFileText(dir_ + "/ran"), target_ + "|--from-update|two words\n");
  // A leftover temporary or backup file beside the program would show up here.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/app")) {
    EXPECT_EQ(entry.path().filename(), "tamrik-desktop");
  }
  EXPECT_EQ(run.err, "");
}

// Every package that is not signed by the build's key, untouched, is
// refused after the download: the program stays as it is.
TEST_F(UpdateFlowTest, RefusedSignaturesEndInTheDownloadError) {
  std::string edited = keys_->Sign(0, package_, "timestamp:1");
  // "timestamp:1" is 11 characters long. The signature over the package itself still holds after
  // this edit, so the refusal has to come from the check of the trusted comment.
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:9");
  struct Case {
    const char* name;
    std::string signature;
    std::string pubkey;  // "": the build's key
    const char* diagnostic;
  };
  // The first row uses the right key over other content, the second a valid signature by key 1.
  // The diagnostics have to tell such causes apart, while the message for the user is the same in
  // each row.
  const Case cases[] = {
      {"bad signature", Base64Of(keys_->Sign(0, package_ + "tampered", "t")), "", "does not match"},
      {"another key", Base64Of(keys_->Sign(1, package_, "t")), "", "another key"},
      {"edited trusted comment", Base64Of(edited), "", "trusted comment does not match"},
      {"empty signature", "", "", "no signature"},
      {"no key in the build", Base64Of(keys_->Sign(0, package_, "t")), "none", "updates are refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(Manifest("1.2.0", c.signature));
    const ProbeRun run = Run("interactive", "yes", "en", c.pubkey);
    EXPECT_EQ(run.Phases(), (Phases{{"checking", ""}, {"available", "1.2.0"}, {"downloading", "1.2.0"},
                                    {"error", "1.2.0"}}));
    EXPECT_EQ(run.Payloads().back()["message"],
              "Downloading or verifying the update failed. Your current version is unaffected.");
    EXPECT_EQ(run.exit_code, 3);
    // rfind with position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(run.err.rfind("update download: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
    EXPECT_TRUE(TargetUnchanged());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
  }
}

TEST_F(UpdateFlowTest, ChecksWithoutAnInstall) {
  struct Case {
    const char* name;
    std::string manifest;  // "": the endpoint is dead
    const char* flow;
    const char* answer;
    Phases phases;
    const char* diagnostic;  // the start of standard error
  };
  // Signs the package that is really served, so in the rows with a manifest the version, the flow
  // or the answer decides the outcome, not the signature.
  const std::string signature = Base64Of(keys_->Sign(0, package_, "t"));
  // The rows take 1.1.3 as the running version: 1.1.4 is offered, while 1.1.3 and its pre-release
  // 1.1.3-beta.1 are not newer. The quiet flow reports a newer version as an event and asks
  // nothing; a failure goes to standard error alone. A question that fails counts as a no and ends
  // in "deferred".
  const Case cases[] = {
      {"no newer version", Manifest("1.1.3", signature), "interactive", "yes", {{"checking", ""}, {"upToDate", ""}}, ""},
      {"pre-release of the running version", Manifest("1.1.3-beta.1", signature), "interactive", "yes",
       {{"checking", ""}, {"upToDate", ""}}, ""},
      {"quiet, no newer version", Manifest("1.0.9", signature), "quiet", "yes", {}, ""},
      {"quiet, newer version", Manifest("1.1.4", signature), "quiet", "yes", {{"available", "1.1.4"}}, ""},
      {"answered no", Manifest("1.2.0", signature), "interactive", "no",
       {{"checking", ""}, {"available", "1.2.0"}, {"deferred", "1.2.0"}}, ""},
      {"question failed", Manifest("1.2.0", signature), "interactive", "fail",
       {{"checking", ""}, {"available", "1.2.0"}, {"deferred", "1.2.0"}}, ""},
      {"unreachable", "", "interactive", "yes", {{"checking", ""}, {"error", ""}}, "update check: "},
      {"quiet, unreachable", "", "quiet", "yes", {}, "background update check: "},
      {"not a manifest", "<html>", "interactive", "yes", {{"checking", ""}, {"error", ""}}, "update check: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the dead address of an earlier row, so the next one reaches the service again.
    endpoint_.reset();
    if (c.manifest.empty()) {
      endpoint_ = FakeService::DeadAddress() + "/latest.json";
    } else {
      Serve(c.manifest);
    }
    // The service's record grows over the rows, so the count before the run is compared with the
    // count after it. None of these flows may fetch the package.
    const size_t downloads = Service().Requests("GET", "/pkg").size();
    const ProbeRun run = Run(c.flow, c.answer);
    EXPECT_EQ(run.Phases(), c.phases);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.err.rfind(c.diagnostic, 0), 0u) << run.err;
    // An empty prefix matches whatever text is there, so silence needs a check of its own.
    if (*c.diagnostic == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      // One newline means that the failure was logged as a single line.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    if (!run.Phases().empty() && run.Phases().back().first == "error") {
      EXPECT_EQ(run.Payloads().back()["message"], "Can't check for updates. Please try again later.");
    }
    EXPECT_EQ(Service().Requests("GET", "/pkg").size(), downloads);
    EXPECT_TRUE(TargetUnchanged());
  }
}

TEST_F(UpdateFlowTest, QuestionShowsTheNotesOfTheUiLanguage) {
  const std::string signature = Base64Of(keys_->Sign(0, package_, "t"));
  // Japanese has notes of its own and Korean falls back to the English ones. Both Chinese variants
  // get the plain `notes` instead of English.
  Serve(Manifest("1.2.0", signature, {{"notes_i18n", {{"en", "English notes"}, {"ja", "接続が速くなりました"}}}}));
  const std::pair<const char*, const char*> cases[] = {
      {"ja", "接続が速くなりました"}, {"ko", "English notes"}, {"zh-Hans", "plain notes"}, {"zh-Hant", "plain notes"}};
  for (const auto& [lang, notes] : cases) {
    const ProbeRun run = Run("interactive", "no", lang);
    const std::string dialog = run.Dialog();
    // The notes stand as a paragraph of their own, with a blank line before and after.
    EXPECT_NE(dialog.find(std::string("\n\n") + notes + "\n\n"), std::string::npos) << lang << ": " << dialog;
    EXPECT_NE(dialog.find("1.2.0"), std::string::npos);
  }
  // Notes of nothing but whitespace count as none: the paragraph is left out whole, so the first
  // sentence is followed by one blank line and no gap of three newlines appears.
  Serve(Manifest("1.2.0", signature, {{"notes", " \n "}}));
  const ProbeRun blank = Run("interactive", "no", "en");
  EXPECT_EQ(blank.Dialog().find("\n\n\n"), std::string::npos) << blank.Dialog();
  EXPECT_EQ(blank.Dialog().rfind("Corvane 1.2.0 is available.\n\n", 0), 0u) << blank.Dialog();
}

}  // namespace
}  // namespace tamrik::testing
