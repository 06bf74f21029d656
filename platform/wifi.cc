#include "platform/wifi.h"

#include <fcntl.h>
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/network/io_pool.h"
#include "platform/nl80211.h"
#include "platform/shared_library.h"

namespace corvane::platform {

using quorlane::Error;
using quorlane::route::WIFIMonitor;

namespace {

constexpr int kReplySeconds = 2;
// Lost notices are reported once per overrun; a bound keeps a socket that
// reports nothing else from holding the I/O thread.
constexpr int kMaxOverruns = 16;

// libnl-genl (with libnl) is opened when a Wi-Fi monitor is first made:
// only rules that match the Wi-Fi network need it.
#define CORVANE_LIBNL_FUNCTIONS(X)                                                                                  \
  X(genl_connect) X(genl_ctrl_resolve) X(genl_ctrl_resolve_grp) X(genlmsg_put) X(nl_cb_clone) X(nl_cb_put)          \
  X(nl_cb_set) X(nl_geterror) X(nl_recvmsgs_report) X(nl_send_auto) X(nl_socket_add_membership)                     \
  X(nl_socket_alloc) X(nl_socket_disable_seq_check) X(nl_socket_free) X(nl_socket_get_cb) X(nl_socket_get_fd)       \
  X(nl_socket_set_nonblocking) X(nla_put_u32) X(nlmsg_alloc) X(nlmsg_free) X(nlmsg_hdr)

CORVANE_LIBRARY_TABLE(Libnl, CORVANE_LIBNL_FUNCTIONS)
CORVANE_LIBRARY_LOADER(Libnl, LoadLibnl, CORVANE_LIBNL_FUNCTIONS, "libnl-genl-3.so.200")

// The functions once NewWIFIMonitor has loaded them; every socket below is
// made after that.
const Libnl& Nl() { return *LoadLibnl(nullptr); }

using MessageFn = std::function<void(std::span<const std::byte>)>;

// "op: libnl's text" for a failed libnl call (its codes are negative).
Error NlError(std::string_view op, int err) {
  return quorlane::Wrap(std::string(op), Error::New(Nl().nl_geterror(err)));
}

struct MessageFree {
  void operator()(nl_msg* msg) const { Nl().nlmsg_free(msg); }
};
struct CallbackFree {
  void operator()(nl_cb* cb) const { Nl().nl_cb_put(cb); }
};

// One generic-netlink socket: requests answered in turn, or the events of
// a multicast group.
class GenlSocket {
 public:
  ~GenlSocket() {
    if (sock_) Nl().nl_socket_free(sock_);
  }
  Error Open() {
    sock_ = Nl().nl_socket_alloc();
    if (!sock_) return quorlane::SysError("open generic netlink", ENOMEM);
    if (int err = Nl().genl_connect(sock_); err < 0) return NlError("open generic netlink", err);
    timeval limit{kReplySeconds, 0};
    ::setsockopt(Nl().nl_socket_get_fd(sock_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {};
  }
  int Fd() const { return Nl().nl_socket_get_fd(sock_); }
  nl_sock* Raw() const { return sock_; }

  // Sends one request of `command` (attributes added by `fill`) and hands
  // every reply message to `each` until the kernel is done; 0, or libnl's
  // negative code of the failure (the kernel's own error included).
  int Request(int family, int flags, uint8_t command, const std::function<int(nl_msg*)>& fill, const MessageFn& each) {
    std::unique_ptr<nl_msg, MessageFree> msg(Nl().nlmsg_alloc());
    if (!msg || !Nl().genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, command, 0))
      return -NLE_NOMEM;
    if (fill) {
      if (int err = fill(msg.get()); err < 0) return err;
    }
    if (int err = Nl().nl_send_auto(sock_, msg.get()); err < 0) return err;
    const int read = Receive(each);
    return read < 0 ? read : 0;
  }

  // Reads one batch of messages (a whole dump on a request socket) into
  // `each`: libnl's count of messages read, or its negative code.
  int Receive(const MessageFn& each) {
    // A copy of the socket's own callbacks keeps its settings (the event
    // socket's disabled sequence check).
    std::unique_ptr<nl_cb, CallbackFree> own(Nl().nl_socket_get_cb(sock_));
    std::unique_ptr<nl_cb, CallbackFree> cb(Nl().nl_cb_clone(own.get()));
    if (!cb) return -NLE_NOMEM;
    Nl().nl_cb_set(
        cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg* msg, void* arg) {
          const nlmsghdr* header = Nl().nlmsg_hdr(msg);
          (*static_cast<const MessageFn*>(arg))({reinterpret_cast<const std::byte*>(header), header->nlmsg_len});
          return static_cast<int>(NL_OK);
        },
        const_cast<MessageFn*>(&each));
    return Nl().nl_recvmsgs_report(sock_, cb.get());
  }

 private:
  nl_sock* sock_ = nullptr;
};

// The nl80211 family: its id, and the id of its "mlme" multicast group (0
// when it has none).
struct Family {
  int id = 0;
  int mlme_group = 0;
};

class Nl80211Monitor final : public WIFIMonitor, public std::enable_shared_from_this<Nl80211Monitor> {
 public:
  Nl80211Monitor(quorlane::network::Executor executor, Callback callback, std::unique_ptr<GenlSocket> requests,
                 Family family)
      : executor_(std::move(executor)),
        callback_(std::move(callback)),
        requests_(std::move(requests)),
        family_(family) {}

  Error Start() override {
    if (!callback_) return {};
    {
      std::lock_guard lock(mu_);
      last_ = ReadWIFIState();
    }
    if (Error err = Subscribe()) return err;
    quorlane::network::RunOnThreadOf(executor_, [self = shared_from_this()] { self->Wait(); });
    std::pair<std::string, std::string> first;
    {
      std::lock_guard lock(mu_);
      first = last_;
    }
    callback_(first.first, first.second);
    return {};
  }

  std::pair<std::string, std::string> ReadWIFIState() override {
    std::lock_guard lock(requests_mu_);
    std::vector<uint32_t> interfaces;
    const int err = requests_->Request(family_.id, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, nullptr,
                                       [&](std::span<const std::byte> message) {
                                         if (auto i = nl80211::ReadInterface(message, Id()))
                                           interfaces.push_back(i->ifindex);
                                       });
    if (err < 0) return {};
    for (uint32_t ifindex : interfaces) {
      std::optional<nl80211::Network> network;
      // An interface whose scan cannot be read is on no network we know of.
      (void)requests_->Request(
          family_.id, NLM_F_DUMP, NL80211_CMD_GET_SCAN,
          [ifindex](nl_msg* msg) { return Nl().nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex); },
          [&](std::span<const std::byte> message) {
            if (!network) network = nl80211::ReadAssociated(message, Id());
          });
      if (network) return {network->ssid, network->bssid};
    }
    return {};
  }

  Error Close() override {
    quorlane::network::RunOnThreadOf(executor_, [self = shared_from_this()] {
      std::lock_guard lock(self->events_mu_);
      self->closed_ = true;
      if (self->descriptor_) {
        boost::system::error_code ec;
        self->descriptor_->close(ec);
      }
      self->events_.reset();
    });
    return {};
  }

 private:
  Error Subscribe() {
    if (family_.mlme_group == 0) return Error::New("nl80211 has no mlme group");
    auto events = std::make_unique<GenlSocket>();
    if (Error err = events->Open()) return err;
    // Notices carry no sequence of ours, and are read only when they wait.
    Nl().nl_socket_disable_seq_check(events->Raw());
    if (int err = Nl().nl_socket_add_membership(events->Raw(), family_.mlme_group); err < 0)
      return NlError("join nl80211 mlme group", err);
    if (int err = Nl().nl_socket_set_nonblocking(events->Raw()); err < 0)
      return NlError("join nl80211 mlme group", err);
    int fd = ::fcntl(events->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return quorlane::SysError("dup", errno);
    std::lock_guard lock(events_mu_);
    events_ = std::move(events);
    descriptor_.emplace(executor_, fd);
    return {};
  }

  void Wait() {
    std::lock_guard lock(events_mu_);
    if (closed_ || !descriptor_) return;
    descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (!ec && self->Drain()) self->CheckAndNotify();
                              if (!ec) self->Wait();
                            });
  }

  // Reads what the group delivered; true when it holds a connection
  // change (or notices were lost, which may have held one).
  bool Drain() {
    std::lock_guard lock(events_mu_);
    if (closed_ || !events_) return false;
    bool changed = false;
    const MessageFn each = [&](std::span<const std::byte> message) {
      changed = changed || nl80211::IsConnectionChange(message, Id());
    };
    for (int overruns = 0;;) {
      const int read = events_->Receive(each);
      if (read > 0) continue;
      // An overrun of the socket's buffer (ENOBUFS) dropped notices.
      if (read == -NLE_NOMEM && ++overruns <= kMaxOverruns) {
        changed = true;
        continue;
      }
      return changed;
    }
  }

  uint16_t Id() const { return static_cast<uint16_t>(family_.id); }

  void CheckAndNotify() {
    std::lock_guard lock(mu_);
    auto state = ReadWIFIState();
    if (state == last_) return;
    last_ = state;
    callback_(state.first, state.second);
  }

  quorlane::network::Executor executor_;
  Callback callback_;
  std::mutex requests_mu_;
  std::unique_ptr<GenlSocket> requests_;
  Family family_;
  // Guards last_ and the callback of a change.
  std::mutex mu_;
  std::pair<std::string, std::string> last_;
  std::mutex events_mu_;
  std::unique_ptr<GenlSocket> events_;
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  bool closed_ = false;
};

}  // namespace

quorlane::Result<std::shared_ptr<WIFIMonitor>> NewWIFIMonitor(quorlane::network::Executor executor,
                                                              WIFIMonitor::Callback callback) {
  const Error none = Error::New("no wireless interfaces found");
  std::string why;
  if (!LoadLibnl(&why)) return Error::New("open generic netlink: " + why);
  auto requests = std::make_unique<GenlSocket>();
  if (Error err = requests->Open()) return err;
  Family family;
  family.id = Nl().genl_ctrl_resolve(requests->Raw(), NL80211_GENL_NAME);
  // No nl80211 family: the kernel has no wireless support loaded.
  if (family.id == -NLE_OBJ_NOTFOUND) return none;
  if (family.id < 0) return NlError("look up nl80211", family.id);
  family.mlme_group = Nl().genl_ctrl_resolve_grp(requests->Raw(), NL80211_GENL_NAME, NL80211_MULTICAST_GROUP_MLME);
  if (family.mlme_group == -NLE_OBJ_NOTFOUND) family.mlme_group = 0;
  if (family.mlme_group < 0) return NlError("look up nl80211", family.mlme_group);
  bool any = false;
  const int err = requests->Request(
      family.id, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, nullptr, [&](std::span<const std::byte> message) {
        any = any || nl80211::ReadInterface(message, static_cast<uint16_t>(family.id)).has_value();
      });
  if (err < 0) return NlError("enumerate wireless interfaces", err);
  if (!any) return none;
  return std::shared_ptr<WIFIMonitor>(
      std::make_shared<Nl80211Monitor>(std::move(executor), std::move(callback), std::move(requests), family));
}

void InstallWIFIMonitor() { quorlane::route::SetWIFIMonitorConstructor(NewWIFIMonitor); }

}  // namespace corvane::platform
