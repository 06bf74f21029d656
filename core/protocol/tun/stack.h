// The network stack on the TUN device: turns the device's packets into
// stream connections and packet flows and hands them to its handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/connections.h"
#include "core/adapter/direct_route.h"
#include "core/adapter/registries.h"
#include "core/adapter/upstream.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "platform/tun.h"

namespace quorlane::tun {

// What the stack reports to (the inbound). Called from the stack's tasks,
// many at once. Each accepted flow is handed over on a task of the
// stack's, which waits for its end; its `pre_matched` is what
// PrepareConnection returned for it, null where the stack did not
// pre-match it.
class Handler : public adapter::UpstreamHandler {
 public:
  // Before a new TCP, UDP or ICMP flow is accepted: an error refuses
  // it, a rejection whose cause is the drop signal silently; a destination
  // takes an ICMP flow over the direct route (`route_context` is given for
  // ICMP only).
  virtual adapter::PreMatchResult PrepareConnection(constant::Network network, const network::Socksaddr& source,
                                                    const network::Socksaddr& destination,
                                                    std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                    std::chrono::nanoseconds timeout) = 0;
};

struct StackOptions {
  Context ctx;
  corvane::platform::TunDevice* device = nullptr;  // outlives the stack
  std::chrono::nanoseconds udp_timeout{std::chrono::minutes(5)};
  std::weak_ptr<Handler> handler;
  adapter::LoggerPtr logger;
  // Whether the stack must carry every network of the machine; only a
  // platform interface can ask for it, and this system has none.
  bool include_all_networks = false;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Start() = 0;
  // Stops the packet path and the listener; runs once.
  virtual Error Close() = 0;
};

// The keyword of the user-space TCP/IP stack.
inline constexpr const char* kUserSpaceStack = "userspace";

// The device queues the system stack reads, a packet thread each: half
// the I/O threads, so that relays keep threads of their own.
uint32_t StackQueues(const Context& ctx);

// "mixed" and "system" give the system stack (which also serves as the
// mixed one), the user-space keyword the user-space stack, and the empty
// name the mixed stack; when all networks are to be included the empty
// name gives the user-space stack and the others are refused. Anything
// else is "unknown stack: NAME".
Result<std::shared_ptr<Stack>> NewStack(const std::string& name, StackOptions options);

}  // namespace quorlane::tun
