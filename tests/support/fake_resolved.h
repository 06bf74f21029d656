// A stand-in for systemd-resolved on a private bus: it owns resolve1's
// name, records the SetLinkDNS and FlushCaches calls it gets, and answers
// them, or refuses them with a given D-Bus error.
#pragma once

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// The constructor does the whole setup and then starts a thread that serves the bus. The test's
// own thread shares only calls_ and stop_ with it while it runs.
class FakeResolved {
 public:
  // Equality covers all three fields, so a test can compare whole call lists; a FlushCaches call
  // keeps ifindex 0 and no servers.
  struct Call {
    Call(std::string method, int ifindex = 0, std::vector<std::string> servers = {})
        : method(std::move(method)), ifindex(ifindex), servers(std::move(servers)) {}
    std::string method;
    int ifindex = 0;
    std::vector<std::string> servers;
    bool operator==(const Call&) const = default;
  };

  // `refuse`: the D-Bus error name every call is answered with; empty: none.
  FakeResolved(const std::string& bus_address, std::string refuse = "") : refuse_(std::move(refuse)) {
    if (sd_bus_new(&bus_) < 0) return;
    // The order matters: address and client mode must be set before the start, and client mode
    // makes sd-bus say Hello, which a bus requires before a connection may own a name. The name
    // comes last, so whoever sees it finds the object already there.
    if (sd_bus_set_address(bus_, bus_address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) {
      // The call returns null, which makes Ready() false and the destructor's own unref harmless.
      bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        // Zero means nothing is pending. The wait is at most 50,000 microseconds, so stop_ is
        // noticed within about 50 ms even on a silent bus.
        if (r == 0) sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakeResolved() {
    stop_ = true;
    // The thread must be gone before the connection is closed, as an sd_bus object may not be used
    // by two threads at once.
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool Ready() const { return bus_ != nullptr; }
  // Returns a copy, since the bus thread may append as soon as the lock is released.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static int OnSetLinkDNS(sd_bus_message* m, void* data, sd_bus_error* error) {
    Call call{"SetLinkDNS"};
    int r = sd_bus_message_read(m, "i", &call.ifindex);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering returns 1 for each further (iay) struct and 0 at the end of the array, which ends
    // the loop; a negative result ends it as an error.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      if ((r = sd_bus_message_read(m, "i", &family)) < 0) break;
      if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) break;
      char text[INET6_ADDRSTRLEN] = "?";
      // inet_ntop reads 4 or 16 bytes depending on the family, so the size is checked first; an
      // address that does not fit is recorded as "?".
      if (size == (family == AF_INET ? 4u : 16u)) ::inet_ntop(family, bytes, text, sizeof text);
      call.servers.push_back(text);
      r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    // An unreadable message is not recorded, and the negative result makes sd-bus answer with an
    // error.
    if (r < 0) return r;
    return static_cast<FakeResolved*>(data)->Answer(m, std::move(call), error);
  }
  static int OnFlushCaches(sd_bus_message* m, void* data, sd_bus_error* error) {
    return static_cast<FakeResolved*>(data)->Answer(m, Call{"FlushCaches"}, error);
  }
  // Records before answering, so a caller that has its reply already finds the call in Calls().
  // Refused calls are recorded too.
  int Answer(sd_bus_message* m, Call call, sd_bus_error* error) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    if (!refuse_.empty()) return sd_bus_error_set(error, refuse_.c_str(), "refused by the test");
    return sd_bus_reply_method_return(m, "");
  }

  // One table serves every instance; the object reaches the handlers as `data`, from the `this`
  // given at registration.
  inline static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", OnSetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("FlushCaches", "", "", OnFlushCaches, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  std::string refuse_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace testutil
