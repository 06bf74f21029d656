// Finding the local process that owns a connection: the socket is looked
// up by its local address and port in the kernel's socket tables
// (NETLINK_SOCK_DIAG), then its inode among the processes' descriptors
// (/proc/PID/fd) and the executable read from /proc/PID/exe.
#pragma once

#include <memory>
#include <string_view>

#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::process {

using OwnerPtr = std::shared_ptr<const adapter::ConnectionOwner>;

class Searcher {
 public:
  virtual ~Searcher() = default;
  // `network` is "tcp" or "udp" (with an optional "4" or "6").
  virtual Result<OwnerPtr> FindProcessInfo(const Context& ctx, std::string_view network,
                                           const network::Socksaddr& source, const network::Socksaddr& destination) = 0;
  virtual Error Close() = 0;
};

// "process not found".
const Error& ErrNotFound();

// The searcher of this machine.
Result<std::shared_ptr<Searcher>> NewSearcher();

// Asks the searcher; an error gives no owner, even a partly filled one.
Result<OwnerPtr> FindProcessInfo(Searcher& searcher, const Context& ctx, std::string_view network,
                                 const network::Socksaddr& source, const network::Socksaddr& destination);

}  // namespace quorlane::process
