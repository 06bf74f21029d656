#include "platform/wifi.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/network/io_pool.h"
#include "platform/nl80211.h"

namespace corvane::platform {

using quorlane::Error;
using quorlane::route::WIFIMonitor;

namespace {

constexpr size_t kReceiveBuffer = 64 * 1024;
constexpr int kReplySeconds = 2;

std::span<const std::byte> Bytes(const nlmsghdr* header) {
  return {reinterpret_cast<const std::byte*>(header), header->nlmsg_len};
}

// One generic-netlink socket: requests answered in turn, or the events of
// a multicast group.
class GenlSocket {
 public:
  ~GenlSocket() {
    if (nl_) mnl_socket_close(nl_);
  }
  Error Open() {
    nl_ = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
    if (!nl_) return quorlane::SysError("open generic netlink", errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return quorlane::SysError("bind generic netlink", errno);
    timeval limit{kReplySeconds, 0};
    ::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {};
  }
  int Fd() const { return mnl_socket_get_fd(nl_); }
  mnl_socket* Raw() const { return nl_; }

  // Sends one request built by `fill` and hands every reply message to
  // `each` until the kernel is done; 0, or the errno of the failure (the
  // kernel's own error included).
  int Request(uint16_t type, uint16_t flags, uint8_t command, uint8_t version,
                const std::function<void(nlmsghdr*)>& fill, const std::function<void(const nlmsghdr*)>& each) {
    std::vector<char> buffer(kReceiveBuffer);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | flags;
    header->nlmsg_seq = ++seq_;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header, sizeof(genlmsghdr)));
    genl->cmd = command;
    genl->version = version;
    if (fill) fill(header);
    if (mnl_socket_sendto(nl_, header, header->nlmsg_len) < 0) return errno;
    const uint32_t portid = mnl_socket_get_portid(nl_);
    struct Call {
      const std::function<void(const nlmsghdr*)>* each;
    } call{&each};
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buffer.data(), buffer.size());
      if (n < 0) return errno;
      int r = mnl_cb_run(
          buffer.data(), static_cast<size_t>(n), seq_, portid,
          [](const nlmsghdr* message, void* data) {
            (*static_cast<Call*>(data)->each)(message);
            return MNL_CB_OK;
          },
          &call);
      if (r == MNL_CB_ERROR) return errno;
      if (r == MNL_CB_STOP) return 0;
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t seq_ = static_cast<uint32_t>(::time(nullptr));
};

class Nl80211Monitor final : public WIFIMonitor, public std::enable_shared_from_this<Nl80211Monitor> {
 public:
  Nl80211Monitor(quorlane::network::Executor executor, Callback callback, std::unique_ptr<GenlSocket> requests,
                 nl80211::Family family)
      : executor_(std::move(executor)), callback_(std::move(callback)), requests_(std::move(requests)), family_(family) {}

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
    int err = requests_->Request(family_.id, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 0, nullptr,
                                   [&](const nlmsghdr* message) {
                                     if (auto i = nl80211::ReadInterface(Bytes(message), family_.id))
                                       interfaces.push_back(i->ifindex);
                                   });
    if (err) return {};
    for (uint32_t ifindex : interfaces) {
      std::optional<nl80211::Network> network;
      requests_->Request(
          family_.id, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0,
          [ifindex](nlmsghdr* header) { mnl_attr_put_u32(header, NL80211_ATTR_IFINDEX, ifindex); },
          [&](const nlmsghdr* message) {
            if (!network) network = nl80211::ReadAssociated(Bytes(message), family_.id);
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
    int group = static_cast<int>(family_.mlme_group);
    if (mnl_socket_setsockopt(events->Raw(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
      return quorlane::SysError("join nl80211 mlme group", errno);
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
    std::vector<char> buffer(kReceiveBuffer);
    for (;;) {
      ssize_t n = ::recv(events_->Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        return changed;
      }
      int left = static_cast<int>(n);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(header, left);
           header = mnl_nlmsg_next(header, &left))
        changed = changed || nl80211::IsConnectionChange(Bytes(header), family_.id);
    }
  }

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
  nl80211::Family family_;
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
  auto requests = std::make_unique<GenlSocket>();
  if (Error err = requests->Open()) return err;
  std::optional<nl80211::Family> family;
  int err = requests->Request(
      GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 1,
      [](nlmsghdr* header) { mnl_attr_put_strz(header, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME); },
      [&](const nlmsghdr* message) { family = nl80211::ReadFamily(Bytes(message)); });
  // No nl80211 family: the kernel has no wireless support loaded.
  if (err == ENOENT || (!err && !family)) return none;
  if (err) return quorlane::SysError("look up nl80211", err);
  bool any = false;
  err = requests->Request(family->id, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 0, nullptr, [&](const nlmsghdr* message) {
    any = any || nl80211::ReadInterface(Bytes(message), family->id).has_value();
  });
  if (err) return quorlane::SysError("enumerate wireless interfaces", err);
  if (!any) return none;
  return std::shared_ptr<WIFIMonitor>(
      std::make_shared<Nl80211Monitor>(std::move(executor), std::move(callback), std::move(requests), *family));
}

void InstallWIFIMonitor() { quorlane::route::SetWIFIMonitorConstructor(NewWIFIMonitor); }

}  // namespace corvane::platform
