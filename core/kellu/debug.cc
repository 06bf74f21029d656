/*
 * Applies the debug section to process-wide state: one optional debug HTTP server behind a mutex,
 * and an atomic soft memory limit. Each call of ApplyDebugOptions replaces or stops the server,
 * while the limit changes only when a non-zero one is given.
 */
#include "core/kellu/debug.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/kellu/debug_server.h"
#include "core/log/default.h"

namespace quorlane::kellu {
namespace {

std::mutex& ServerMutex() {
  static std::mutex mu;
  return mu;
}
std::unique_ptr<DebugServer>& ServerSlot() {
  static auto* slot = new std::unique_ptr<DebugServer>();  // process lifetime
  return *slot;
}
std::atomic<uint64_t> soft_memory_limit{0};

void ApplyDebugListen(const std::string& listen) {
  std::lock_guard lock(ServerMutex());
  if (auto& running = ServerSlot()) {
    // The old server has to go first, or a new one on the same port could not bind.
    running->Close();
    running.reset();
  }
  if (listen.empty()) return;
  auto server = DebugServer::Listen(
      listen, [](const Error& err) { log::StdLogger()->Error(Wrap("serve debug HTTP server", err)); });
  if (!server) {
    log::StdLogger()->Error(Wrap("serve debug HTTP server", server.error()));
    return;
  }
  ServerSlot() = std::move(server).value();
}

}  // namespace

Error ApplyDebugOptions(const option::DebugOptions& options) {
  ApplyDebugListen(options.listen);
  // "gc_percent", "max_stack", "max_threads", "panic_on_fault" and
  // "trace_back" tune a managed runtime this process does not have; they
  // are read and accepted.
  if (options.memory_limit && options.memory_limit->bytes != 0) {
    const uint64_t bytes = options.memory_limit->bytes;
    // Dividing before doubling avoids overflow for very large limits. For 101 this is 33 * 2 = 66
    // plus 2 * 2 / 3 = 1, so 67.
    soft_memory_limit = bytes / 3 * 2 + bytes % 3 * 2 / 3;  // bytes / 1.5, truncated
  }
  // Checked last, so the server and the limit above are already in effect when this error is
  // returned.
  if (options.oom_killer)
    return Error::New("legacy oom_killer in debug options is removed, use oom-killer service instead");
  return {};
}

uint64_t SoftMemoryLimit() { return soft_memory_limit; }

std::optional<boost::asio::ip::tcp::endpoint> DebugServerEndpoint() {
  std::lock_guard lock(ServerMutex());
  if (!ServerSlot()) return std::nullopt;
  return ServerSlot()->LocalEndpoint();
}

}  // namespace quorlane::kellu
