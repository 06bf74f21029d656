// A fake subscription service on loopback and a client state pointed at
// it, with the application data folder and the user key in a fresh
// directory and the shared test PKI's CA trusted. Standard error is
// captured: no log line may carry a token the service gave out.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "desktop/src/api/api_state.h"
#include "tests/desktop/fixtures/fake_service.h"

namespace tamrik::testing {

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::Shared()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    char pattern[] = "/tmp/tamrik-api-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("APPDATA", (dir_ + "/appdata").c_str(), 1);
    setenv("CORVANE_USER_KEY_FILE", (dir_ + "/user.key").c_str(), 1);
    setenv("TAMRIK_TEST_CA_FILE", pki_->ca.c_str(), 1);
    unsetenv("COMPUTERNAME");
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(proxy);
    }
    ::testing::internal::CaptureStderr();
  }

  void TearDown() override {
    NoteTokens();
    service_.reset();
    log_ += ::testing::internal::GetCapturedStderr();
    for (const std::string& token : issued_) {
      EXPECT_EQ(log_.find(token), std::string::npos) << "token in the log: " << log_;
    }
    std::filesystem::remove_all(dir_);
  }

  FakeService& Service() {
    if (!service_) service_ = std::make_unique<FakeService>(*pki_);
    return *service_;
  }

  // A client whose built-in address and bootstrap URL are given.
  ApiState& State(std::vector<std::string> builtin, std::vector<std::string> bootstrap = {}) {
    state_ = std::make_unique<ApiState>([this] { return now_; }, std::move(builtin), std::move(bootstrap));
    return *state_;
  }

  // Ends the capture early to look at what was logged so far.
  std::string Log() {
    log_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log_;
  }

  // Remembers the service's tokens for the log check.
  void NoteTokens() {
    if (service_) issued_ = service_->IssuedTokens();
  }

  std::string AccountFile() const { return dir_ + "/appdata/Corvane/account.json"; }

  static inline TestPki* pki_ = nullptr;
  std::string dir_, log_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<ApiState> state_;
  std::vector<std::string> issued_;
};

}  // namespace tamrik::testing
