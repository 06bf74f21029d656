// A SOCKS5 CONNECT from a plain socket, for tests that relay through a
// started core's mixed inbound.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::experimental_testing {

// Through the proxy at `proxy` to 127.0.0.1:`port`; the open client
// socket, or -1.
inline int SocksConnect(uint16_t proxy, uint16_t port) {
  int fd = nettest::PosixConnect(proxy);
  if (fd < 0) return -1;
  char reply[10];
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  if (!nettest::WriteAll(fd, request) || ::read(fd, reply, 2) != 2 || ::read(fd, reply, 10) != 10 || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorlane::experimental_testing
