/*
 * Answers which local process owns a connection in three steps that feed each other: FindInode
 * turns the local address and port into a socket inode, FindPid turns the inode into a process id,
 * and ProcessPath turns the id into the path of the executable. LinuxSearcher runs them in this
 * order and stops at the first failure. A miss in either of the first two is annotated with the
 * source address, while other errors pass through as they are. No state is kept between lookups,
 * so each one reads the kernel's tables and /proc anew.
 */
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/route/process/searcher.h"

namespace quorlane::process {
namespace {

// Reads errno, so it has to be called before anything else that may change it.
Error SystemError(const char* what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

struct SocketRow {
  uint32_t inode = 0;
};

// One dump of the kernel's table for a family and protocol, scanning the
// rows in order for the first whose local end is `source` (for UDP, a
// socket bound to the unspecified address on the port matches as well).
Result<uint32_t> FindInode(int family, int protocol, const network::Socksaddr& source) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return SystemError("open sock_diag");
  // Closes the socket on every return below. A SystemError in a return statement is built before
  // this destructor runs, so the close cannot disturb its errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns the whole table for the family and protocol, so the address and port are
  // compared here, in the receive loop.
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = uint8_t(family);
  message.request.sdiag_protocol = uint8_t(protocol);
  // TCP: connections only, no listening sockets.
  message.request.idiag_states = protocol == IPPROTO_TCP ? (0xFFFFFFFFu & ~(1u << 10)) : 0xFFFFFFFFu;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return SystemError("query sock_diag");

  std::array<uint8_t, 16> want{};
  const auto addr = source.Addr();
  if (family == AF_INET) {
    auto b = addr.is_v4() ? addr.to_v4().to_bytes()
                          : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_bytes();
    std::memcpy(want.data(), b.data(), 4);
  } else {
    auto b = addr.is_v6() ? addr.to_v6().to_bytes()
                          : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, addr.to_v4()).to_bytes();
    std::memcpy(want.data(), b.data(), 16);
  }
  const size_t addr_len = family == AF_INET ? 4 : 16;
  const uint16_t want_port = htons(source.Port());

  alignas(nlmsghdr) char buffer[32768];
  uint32_t found = 0;
  bool done = false;
  while (!done) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read sock_diag");
    }
    if (n == 0) break;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends the code negated, so -13 becomes 13 and strerror finds its text.
        errno = -err->error;
        return SystemError("sock_diag");
      }
      if (found) continue;  // drain the rest of the dump
      auto* row = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (row->id.idiag_sport != want_port) continue;
      const auto* local = reinterpret_cast<const uint8_t*>(row->id.idiag_src);
      const bool exact = std::memcmp(local, want.data(), addr_len) == 0;
      static const std::array<uint8_t, 16> kZero{};
      const bool wildcard = protocol == IPPROTO_UDP && std::memcmp(local, kZero.data(), addr_len) == 0;
      // An inode of zero means that no file refers to the socket, so no descriptor could lead to
      // it; zero also stands for "nothing found yet".
      if ((exact || wildcard) && row->idiag_inode) found = row->idiag_inode;
    }
  }
  if (!found) return ErrNotFound();
  return found;
}

// The process holding a descriptor of socket `inode`.
Result<uint32_t> FindPid(uint32_t inode) {
  // The link text /proc shows for a socket descriptor, for instance "socket:[48213]" for inode
  // 48213.
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return SystemError("open /proc");
  uint32_t pid_found = 0;
  char link[64];
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Only entries named by a number are processes; "self" stops strtoul at its first letter and
    // is skipped.
    if (!end || *end || pid == 0) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // Fails for a process that has exited or that this user may not inspect. The scan goes on, so
    // a socket held only by such a process ends as ErrNotFound.
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t len = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof(link) - 1);
      // readlinkat adds no terminator, so the length is compared first and memcmp then covers the
      // whole text.
      if (len <= 0 || size_t(len) != target.size()) continue;
      if (std::memcmp(link, target.data(), target.size()) == 0) {
        pid_found = uint32_t(pid);
        break;
      }
    }
    ::closedir(fds);
    // Several processes can share one socket, as after a fork; the first in the order of /proc is
    // taken.
    if (pid_found) break;
  }
  ::closedir(proc);
  if (!pid_found) return ErrNotFound();
  return pid_found;
}

Result<std::string> ProcessPath(uint32_t pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(4096, '\0');
  const ssize_t len = ::readlink(exe.c_str(), path.data(), path.size());
  if (len < 0) return SystemError("read process path");
  path.resize(size_t(len));
  return path;
}

class LinuxSearcher final : public Searcher {
 public:
  Result<OwnerPtr> FindProcessInfo(const Context&, std::string_view network, const network::Socksaddr& source,
                                   const network::Socksaddr&) override {
    int protocol = 0;
    if (network.starts_with("tcp"))
      protocol = IPPROTO_TCP;
    else if (network.starts_with("udp"))
      protocol = IPPROTO_UDP;
    if (!protocol || !source.IsIP()) return Error::Annotated("process not found for " + source.String(), ErrNotFound());
    // The family follows the address itself; a "4" or "6" at the end of `network` has no effect.
    const int family = source.Addr().is_v4() ? AF_INET : AF_INET6;
    auto inode = FindInode(family, protocol, source);
    if (!inode && inode.error().Is(ErrNotFound()))
      return Error::Annotated("process not found for " + source.String(), ErrNotFound());
    if (!inode) return inode.error();
    auto pid = FindPid(*inode);
    if (!pid && pid.error().Is(ErrNotFound()))
      return Error::Annotated("process not found for " + source.String(), ErrNotFound());
    if (!pid) return pid.error();
    auto path = ProcessPath(*pid);
    if (!path) return path.error();
    auto owner = std::make_shared<adapter::ConnectionOwner>();
    owner->process_id = *pid;
    owner->process_path = std::move(*path);
    return OwnerPtr(owner);
  }
  Error Close() override { return {}; }
};

}  // namespace

const Error& ErrNotFound() {
  // Allocated once and never destroyed, so the reference stays valid while other statics are torn
  // down.
  static const Error& err = *new Error(Error::New("process not found"));
  return err;
}

Result<std::shared_ptr<Searcher>> NewSearcher() { return std::shared_ptr<Searcher>(std::make_shared<LinuxSearcher>()); }

Result<OwnerPtr> FindProcessInfo(Searcher& searcher, const Context& ctx, std::string_view network,
                                 const network::Socksaddr& source, const network::Socksaddr& destination) {
  return searcher.FindProcessInfo(ctx, network, source, destination);
}

}  // namespace quorlane::process
