// Serves a wrapper on a Unix socket for the black-box client test.
// Usage: daemon_test_host SOCKET CONFIG_FILE. ReloadService (re)starts the
// core from CONFIG_FILE, read anew each time; StopService stops it. Ends on
// SIGTERM or SIGINT. It is part of daemon_tests (tests_main.cc runs it under
// that name), so that it compiles in the tests' batch, which instantiates
// the same wrapper and core.
#include "tests/core/daemon/host/daemon_test_host.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/daemon/grpc_service.h"
#include "tests/core/daemon/fakes.h"

namespace daemon_test_host {
namespace {

namespace wrapper = quorlane::daemon;
using quorlane::Error;
using quorlane::Result;

class HostHandler final : public wrapper::PlatformHandler {
 public:
  explicit HostHandler(std::string config_path) : config_path_(std::move(config_path)) {}
  std::weak_ptr<wrapper::StartedService> service;

  Error ServiceReload() override {
    std::ifstream in(config_path_);
    std::stringstream text;
    text << in.rdbuf();
    wrapper::OverrideOptions override_options;
    if (auto s = service.lock()) return s->StartOrReloadService(text.str(), &override_options);
    return {};
  }
  Error ServiceStop() override {
    if (auto s = service.lock()) return s->CloseService();
    return {};
  }
  Error SetSystemProxyEnabled(bool enabled) override {
    return enabled ? Error::New("config has no local proxy inbound to point the system proxy at") : Error{};
  }
  Result<::daemon::SystemProxyStatus> SystemProxyStatus() override { return ::daemon::SystemProxyStatus{}; }
  void WriteDebugMessage(const std::string&) override {}

 private:
  std::string config_path_;
};

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: daemon_test_host SOCKET CONFIG_FILE\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto handler = std::make_shared<HostHandler>(argv[2]);
  auto service = wrapper::NewStartedService(wrapper::testing::TestBaseContext(), handler, false, 200);
  handler->service = service;
  wrapper::StartedServiceServer server_impl(service);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  wrapper::RegisterStartedServiceServer(builder, server_impl);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  (void)service->CloseService();
  service->Close();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

}  // namespace daemon_test_host
