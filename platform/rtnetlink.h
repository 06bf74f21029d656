// One request to the kernel's routing socket (rtnetlink through libmnl), on
// a socket of its own: built in place, sent, and answered by the messages a
// callback sees until the kernel's end of dump or acknowledgement. The TUN
// device's addresses, routes and rules, the network manager's link,
// address and route lists and the latency probes' tables all go through it.
#pragma once

#include <libmnl/libmnl.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "core/common/result.h"

namespace corvane::platform {

class RtnetlinkRequest {
 public:
  // NLM_F_REQUEST is always set, and NLM_F_ACK on all but a dump (NLM_F_DUMP).
  RtnetlinkRequest(uint16_t type, uint16_t flags);
  RtnetlinkRequest(const RtnetlinkRequest&) = delete;
  RtnetlinkRequest& operator=(const RtnetlinkRequest&) = delete;

  // The request's family header (ifinfomsg, rtmsg ...), zeroed; once,
  // before any attribute.
  template <typename T>
  T* Header() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  void Addr(uint16_t type, const boost::asio::ip::address& addr);
  void U32(uint16_t type, uint32_t value);
  void Str(uint16_t type, const char* text);
  // Attributes put between the two go inside a nested one of `type`.
  nlattr* BeginNested(uint16_t type);
  void EndNested(nlattr* nest);

  // Sends the request and hands every answer message to `on_message`
  // (none: only the acknowledgement counts). A refusal of the kernel is
  // the error, its text the system's message for it ("File exists").
  quorlane::Error Exchange(mnl_cb_t on_message = nullptr, void* data = nullptr);

 private:
  alignas(nlmsghdr) std::array<char, 512> buf_{};
  nlmsghdr* nlh_;
};

// Calls `fn` with every attribute that follows the message's family header
// of `offset` bytes; a malformed attribute ends the walk.
template <typename Fn>
void ForEachAttribute(const nlmsghdr* message, size_t offset, Fn fn) {
  const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, offset));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    fn(attr);
    attr = mnl_attr_next(attr);
  }
}

}  // namespace corvane::platform
