/*
 * Builds one rtnetlink message in the object's own buffer and runs its exchange over a socket
 * opened for that call. The constructor lays down the netlink header; each put appends at the
 * current end and grows nlmsg_len, so the family header must precede the attributes. Exchange
 * stamps a sequence number, sends the message and feeds the replies to the callback until libmnl
 * reports an end or an error.
 */
#include "platform/rtnetlink.h"

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace corvane::platform {
namespace {

using quorlane::Error;

Error Errno(const char* what, int errnum) { return Error::New(std::string(what) + ": " + std::strerror(errnum)); }

// Sequence numbers tell this process's answers from a stale one.
uint32_t NextSequence() {
  // Starting from the clock makes a restarted process unlikely to repeat recent numbers. Relaxed
  // order is enough, since only distinct values matter; overflow wraps to 0.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::time(nullptr))};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

RtnetlinkRequest::RtnetlinkRequest(uint16_t type, uint16_t flags) {
  nlh_ = mnl_nlmsg_put_header(buf_.data());
  nlh_->nlmsg_type = type;
  // Every request but a dump asks for the acknowledgement that ends its
  // exchange: without one a success would leave nothing to wait for.
  nlh_->nlmsg_flags = NLM_F_REQUEST | flags | ((flags & NLM_F_DUMP) == NLM_F_DUMP ? 0 : NLM_F_ACK);
}

void RtnetlinkRequest::Addr(uint16_t type, const boost::asio::ip::address& addr) {
  if (addr.is_v4()) {
    const auto bytes = addr.to_v4().to_bytes();
    mnl_attr_put(nlh_, type, bytes.size(), bytes.data());
  } else {
    const auto bytes = addr.to_v6().to_bytes();
    mnl_attr_put(nlh_, type, bytes.size(), bytes.data());
  }
}

void RtnetlinkRequest::U32(uint16_t type, uint32_t value) { mnl_attr_put_u32(nlh_, type, value); }
void RtnetlinkRequest::Str(uint16_t type, const char* text) { mnl_attr_put_strz(nlh_, type, text); }
nlattr* RtnetlinkRequest::BeginNested(uint16_t type) { return mnl_attr_nest_start(nlh_, type); }
// Sets the nested attribute's length from the message's current end, so inner nests must be ended
// before outer ones.
void RtnetlinkRequest::EndNested(nlattr* nest) { mnl_attr_nest_end(nlh_, nest); }

Error RtnetlinkRequest::Exchange(mnl_cb_t on_message, void* data) {
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC),
                                                       mnl_socket_close);
  if (!nl) return Errno("open rtnetlink", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Errno("bind rtnetlink", errno);
  const uint32_t seq = NextSequence();
  nlh_->nlmsg_seq = seq;
  if (mnl_socket_sendto(nl.get(), nlh_, nlh_->nlmsg_len) < 0) return Errno("send rtnetlink", errno);
  const unsigned portid = mnl_socket_get_portid(nl.get());
  // The kernel sizes a dump's parts by the reader's buffer.
  std::vector<char> reply(32768);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), reply.data(), reply.size());
    if (n < 0) return Errno("receive rtnetlink", errno);
    // An acknowledgement is an error message with code 0 and gives MNL_CB_STOP, as the end of a
    // dump does. Code -EEXIST gives -1 with errno set to EEXIST.
    int ret = mnl_cb_run(reply.data(), static_cast<size_t>(n), seq, portid, on_message, data);
    if (ret < 0) return Error::New(std::strerror(errno));
    if (ret == MNL_CB_STOP) return {};
  }
}

}  // namespace corvane::platform
