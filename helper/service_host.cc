// Hosts the service object: under systemd with notify reports, or in the
// foreground until SIGINT or SIGTERM. SIGHUP rebuilds a running core from
// the template in both.
#include "helper/service_host.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "helper/log.h"
#include "helper/service.h"
#include "platform/service_host.h"

namespace corvane {

using quorlane::Error;

namespace {

// The signal that ends the run; SIGHUP reloads and waits on.
int WaitForStop(const sigset_t& set, Service& svc) {
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    Logf("reload requested by SIGHUP");
    if (Error e = svc.Reload()) Logf("reload: {}", e.Text());
  }
}

Error RunInForeground(Service& svc, const sigset_t& set) {
  if (Error e = svc.Start()) {
    svc.Close();
    return e;
  }
  WaitForStop(set, svc);
  Logf("shutting down");
  svc.Close();
  return {};
}

Error RunUnderServiceManager(Service& svc, const sigset_t& set) {
  platform::NotifyStarting();
  if (Error e = svc.Start()) {
    Logf("start: {}", e.Text());
    svc.Close();
    return e;  // the exit status 1 is the service-specific code
  }
  platform::NotifyReady();
  WaitForStop(set, svc);
  Logf("service {} requested, shutting down", 1);
  platform::NotifyStopping(10000);
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::thread closer([&] {
    svc.Close();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return closed; })) {
    Logf("shutdown took longer than 10s; exiting anyway");
    std::_Exit(0);
  }
  lock.unlock();
  closer.join();
  return {};
}

}  // namespace

bool RunningAsService() { return platform::StartedByServiceManager(); }

Error RunService(const ServiceOptions& options) {
  // Block the stop and reload signals in every thread before any starts;
  // the main thread takes them with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  QL_ASSIGN_OR_RETURN(std::unique_ptr<Service> svc, Service::New(options));
  Error result = RunningAsService() ? RunUnderServiceManager(*svc, set) : RunInForeground(*svc, set);
  return result;
}

}  // namespace corvane
