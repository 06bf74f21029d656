// Shared pieces of the listener tests: handlers that record what they get,
// loopback clients, and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/buffer.h"
#include "core/transport/listener/listener.h"
#include "tests/core/adapter/test_components.h"
#include "tests/support/wait_until.h"

namespace quorlane::listenertest {

// Waits up to 5 s for `done`.
inline bool WaitFor(const std::function<bool()>& done) { return testutil::WaitUntil(done); }

inline bool HasLine(const testing::CaptureLogger& logger, const std::string& prefix) {
  for (const auto& t : logger.Texts())
    if (t.rfind(prefix, 0) == 0) return true;
  return false;
}

// Keeps every accepted connection and its metadata.
class RecordingStreamHandler : public adapter::StreamSink {
 public:
  network::Task<Error> NewStream(Context, network::ConnPtr conn, adapter::InboundContext metadata) override {
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    metadata_.push_back(std::move(metadata));
    co_return Error{};
  }
  std::vector<adapter::InboundContext> Metadata() {
    std::lock_guard lock(mu_);
    return metadata_;
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    conns_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<network::ConnPtr> conns_;
  std::vector<adapter::InboundContext> metadata_;
};

// Sends every datagram straight back to its source through `writer`.
class EchoPacketHandler : public listener::PacketHandler {
 public:
  void NewPacketEx(network::Buffer& buffer, network::Socksaddr source, size_t) override {
    auto reply = network::Buffer::Copy(buffer.Bytes());
    if (writer) (void)writer->WritePacket(reply, source);  // a lost echo shows as a missing reply
    ++count;
  }
  listener::PacketWriter* writer = nullptr;
  std::atomic<int> count{0};
};

inline int UdpClient() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

inline bool SendTo(int fd, uint16_t port, const std::string& data) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
         static_cast<ssize_t>(data.size());
}

// One datagram, waiting at most 5 s; empty on time-out. `from`, when
// given, receives its sender's address.
inline std::string RecvOne(int fd, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return {};
  char buf[65536];
  socklen_t len = sizeof(sockaddr_in);
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Binds a plain socket (no address reuse) of `type` to 127.0.0.1:port:
// true when the port is free.
inline bool PortFree(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each client sends `rounds` datagrams to `port`, one at a time, and gets
// each back from that port.
inline void ExpectEchoesFromPort(const std::vector<int>& clients, uint16_t port, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string payload = "round " + std::to_string(round) + " client " + std::to_string(i);
      ASSERT_TRUE(SendTo(clients[i], port, payload));
      sockaddr_in from{};
      EXPECT_EQ(RecvOne(clients[i], &from), payload);
      EXPECT_EQ(ntohs(from.sin_port), port);
    }
  }
}

inline uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace quorlane::listenertest
