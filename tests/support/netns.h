// Tests that add interfaces and routes run in a network namespace their
// own main made before anything else started (netns_main.cc), so every
// thread and every `ip` command they run sees only that namespace and the
// host's interfaces are never touched.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/wait_until.h"

namespace testutil {

// True when the namespace was made; tests skip otherwise (not root).
bool NetnsReady();

// Runs a shell command inside the test's namespace; true on exit code 0.
inline bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// What a shell command inside the test's namespace prints (empty if it
// cannot run), to look at the state it lists.
inline std::string ShOutput(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

// Whether the kernel reports `device` running: a veth's carrier, and so
// its routes and the interface list, come up a moment after both ends are
// set up.
inline bool OperUp(const std::string& device) {
  std::ifstream in("/sys/class/net/" + device + "/operstate");
  std::string state;
  return std::getline(in, state) && state == "up";
}

// A veth pair `<name>a`/`<name>b`, both ends running: `<subnet>.1/24` on
// the first, `<subnet>.2/32` on the second.
inline bool AddVethPair(const std::string& name, const std::string& subnet) {
  return Sh("ip link add " + name + "a type veth peer name " + name + "b") &&
         Sh("ip addr add " + subnet + ".1/24 dev " + name + "a") &&
         Sh("ip addr add " + subnet + ".2/32 dev " + name + "b") && Sh("ip link set " + name + "a up") &&
         Sh("ip link set " + name + "b up") && WaitUntil([&] { return OperUp(name + "a") && OperUp(name + "b"); });
}

// How often `what` stands in `text`.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace testutil

#define REQUIRE_NETNS() \
  if (!testutil::NetnsReady()) GTEST_SKIP() << "needs root to make a network namespace"
