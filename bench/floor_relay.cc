// The floor of the new-connection benchmark: the least a relay can do per
// connection, so the benchmark shows how much of a proxy's cost is the
// kernel's. One epoll loop per allowed CPU, each with its own listening
// sockets (SO_REUSEPORT) for a SOCKS5 port (no authentication, IPv4
// CONNECT) and a port forward; non-blocking connects; a buffer per
// direction; no timers, no logging, no routing.
#include "bench/floor_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Relays TCP connections between a client and a server socket, with one loop per thread and no
// relay shared between loops, so no locks are needed. Accept makes a Relay; a SOCKS5 client then
// goes through greeting and request in Handle, while a forwarded one goes straight to Dial. Once
// connected, Pump moves bytes both ways and Update sets the events each side waits for next. Close
// only marks a relay and queues it; Run frees it after the batch of events that may still point to
// it.
constexpr size_t kBuffer = 16384;

struct Relay;

// What an epoll event points at: a listening socket or one side of a relay.
struct Endpoint {
  Relay* relay = nullptr;  // null for a listening socket
  int fd = -1;
  uint32_t events = 0;  // waited for
  bool registered = false;
  bool socks = false;  // listening: which port
};

// The unsent bytes are buf[off, len). The buffer is refilled only once they are all sent, so a
// slow receiver stops the reading from its source instead of growing memory.
struct Direction {
  char buf[kBuffer];
  size_t off = 0, len = 0;
  bool eof = false;  // the source ended and the end was passed on
};

struct Relay {
  enum class State { kGreeting, kRequest, kConnecting, kRelaying } state;
  // The address of each Endpoint is given to epoll as event data, so a Relay must stay at one heap
  // address while its sockets are registered.
  Endpoint client, server;
  Direction up, down;  // client to server, server to client
  sockaddr_in target{};
  bool socks = false;
  bool closed = false;  // freed once the events of one wait are handled
};

class Loop {
 public:
  Loop(uint16_t socks, uint16_t forward, uint16_t target) : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    forward_target_.sin_family = AF_INET;
    forward_target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    forward_target_.sin_port = htons(target);
    Listen(socks_listener_, socks, true);
    Listen(forward_listener_, forward, false);
  }

  void Run() {
    epoll_event events[256];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Endpoint*>(events[i].data.ptr);
        // Both sides of a relay can turn up in one batch; if the first event closes the relay, the
        // closed flag makes the loop skip the second.
        if (!e->relay)
          Accept(*e);
        else if (!e->relay->closed)
          Handle(*e, events[i].events);
      }
      for (Relay* r : closed_) delete r;
      closed_.clear();
    }
  }

 private:
  void Listen(Endpoint& e, uint16_t port, bool socks) {
    e.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(e.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(e.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(e.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(e.fd, 4096);
    e.socks = socks;
    WatchSide(e, EPOLLIN);
  }

  static void NoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void Accept(Endpoint& listener) {
    // Takes every queued connection per wake-up; the listener is non-blocking, so an empty queue
    // ends the loop with EAGAIN.
    for (;;) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      NoDelay(fd);
      auto* r = new Relay;
      r->socks = listener.socks;
      r->client.relay = r;
      r->client.fd = fd;
      r->server.relay = r;
      if (r->socks) {
        r->state = Relay::State::kGreeting;
        Update(*r);
      } else {
        r->target = forward_target_;
        Dial(*r);
      }
    }
  }

  void Dial(Relay& r) {
    r.server.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    NoDelay(r.server.fd);
    r.state = Relay::State::kConnecting;
    if (connect(r.server.fd, reinterpret_cast<sockaddr*>(&r.target), sizeof r.target) == 0) return Connected(r);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome then shows as
    // EPOLLOUT on the server side, where Handle reads it from SO_ERROR.
    if (errno != EINPROGRESS) return Close(r);
    Update(r);
  }

  void Connected(Relay& r) {
    r.state = Relay::State::kRelaying;
    if (r.socks) {
      static const unsigned char kReply[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      // The reply has to go out before Pump runs, or the server's first bytes could reach the
      // client ahead of it. A short send counts as a failure, as the rest is kept nowhere.
      if (send(r.client.fd, kReply, sizeof kReply, MSG_NOSIGNAL) != sizeof kReply) return Close(r);
    }
    Pump(r);
  }

  // The handshake's bytes gathered in the upload buffer.
  bool Gather(Relay& r) {
    const ssize_t n = recv(r.client.fd, r.up.buf + r.up.len, kBuffer - r.up.len, 0);
    if (n > 0) r.up.len += size_t(n);
    return n > 0 || errno == EAGAIN;
  }

  void Handle(Endpoint& e, uint32_t events) {
    Relay& r = *e.relay;
    if (events & EPOLLERR) return Close(r);
    switch (r.state) {
      case Relay::State::kGreeting: {
        if (!Gather(r)) return Close(r);
        // A greeting is a version, a method count and that many methods: 05 01 00 is whole at 2 +
        // 1 = 3 bytes. The cast keeps a count above 127 from turning negative where char is
        // signed.
        if (r.up.len < 2 || r.up.len < 2u + uint8_t(r.up.buf[1])) return;
        const size_t taken = 2u + uint8_t(r.up.buf[1]);
        static const unsigned char kChoice[] = {5, 0};
        if (r.up.buf[0] != 5 || send(r.client.fd, kChoice, 2, MSG_NOSIGNAL) != 2) return Close(r);
        std::memmove(r.up.buf, r.up.buf + taken, r.up.len - taken);
        r.up.len -= taken;
        r.state = Relay::State::kRequest;
        if (r.up.len == 0) return;
        [[fallthrough]];
      }
      case Relay::State::kRequest: {
        if (r.up.len == 0 && !Gather(r)) return Close(r);
        if (r.up.len < 10) return;
        if (r.up.buf[1] != 1 || r.up.buf[3] != 1) return Close(r);
        r.target.sin_family = AF_INET;
        std::memcpy(&r.target.sin_addr, r.up.buf + 4, 4);
        std::memcpy(&r.target.sin_port, r.up.buf + 8, 2);
        // Bytes sent beyond the request stay at the front of the upload buffer, and the first Pump
        // sends them to the server before it reads more.
        std::memmove(r.up.buf, r.up.buf + 10, r.up.len - 10);
        r.up.len -= 10;
        return Dial(r);
      }
      case Relay::State::kConnecting: {
        // epoll reports hang-ups even for an empty event mask, so the client can wake the loop
        // while the connect is pending.
        if (&e == &r.client) return (events & EPOLLHUP) ? Close(r) : void();
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(r.server.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) return Close(r);
        return Connected(r);
      }
      case Relay::State::kRelaying:
        return Pump(r);
    }
  }

  // Moves what can be moved in one direction; false on a failure.
  static bool Move(Direction& d, int from, int to) {
    for (;;) {
      if (d.len > d.off) {
        const ssize_t n = send(to, d.buf + d.off, d.len - d.off, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        d.off += size_t(n);
        if (d.off < d.len) return true;
        d.off = d.len = 0;
      }
      if (d.eof) return true;
      const ssize_t n = recv(from, d.buf, kBuffer, 0);
      if (n == 0) {
        // The buffer is empty at this point, so all that was read has been sent before the
        // half-close; the other direction can carry on.
        d.eof = true;
        shutdown(to, SHUT_WR);
        return true;
      }
      if (n < 0) return errno == EAGAIN;
      d.len = size_t(n);
    }
  }

  void Pump(Relay& r) {
    if (!Move(r.up, r.client.fd, r.server.fd) || !Move(r.down, r.server.fd, r.client.fd)) return Close(r);
    if (r.up.eof && r.down.eof && r.up.len == 0 && r.down.len == 0) return Close(r);
    Update(r);
  }

  // Registers what each side waits for in the relay's state.
  void Update(Relay& r) {
    uint32_t client = 0, server = 0;
    switch (r.state) {
      case Relay::State::kGreeting:
      case Relay::State::kRequest:
        client = EPOLLIN;
        break;
      case Relay::State::kConnecting:
        server = EPOLLOUT;
        break;
      case Relay::State::kRelaying:
        // A direction with unsent bytes waits to write and does not read: with off 10000 and len
        // 16384 the server is watched for EPOLLOUT and the client's EPOLLIN is dropped. Polling is
        // level-triggered, so keeping EPOLLIN would wake the loop over and over for data it cannot
        // take yet.
        if (r.up.len > r.up.off) server |= EPOLLOUT; else if (!r.up.eof) client |= EPOLLIN;
        if (r.down.len > r.down.off) client |= EPOLLOUT; else if (!r.down.eof) server |= EPOLLIN;
        break;
    }
    WatchSide(r.client, client);
    if (r.server.fd >= 0) WatchSide(r.server, server);
  }

  void WatchSide(Endpoint& e, uint32_t events) {
    // An unchanged mask costs no system call. As events starts at 0, a socket is not added to
    // epoll until it first has something to wait for.
    if (e.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &e;
    if (!e.registered) {
      epoll_ctl(epoll_, EPOLL_CTL_ADD, e.fd, &ev);
      e.registered = true;
    } else {
      epoll_ctl(epoll_, EPOLL_CTL_MOD, e.fd, &ev);
    }
    e.events = events;
  }

  void Close(Relay& r) {
    close(r.client.fd);
    if (r.server.fd >= 0) close(r.server.fd);
    r.closed = true;
    closed_.push_back(&r);
  }

  int epoll_;
  sockaddr_in forward_target_{};
  Endpoint socks_listener_, forward_listener_;
  std::vector<Relay*> closed_;
};

}  // namespace

int FloorRelayMain(uint16_t socks, uint16_t forward, uint16_t target) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  // If the affinity cannot be read, the zeroed set counts 0 and one loop still runs. With 4
  // allowed CPUs there are 4 threads and 8 listening sockets.
  const int threads = std::max(1, CPU_COUNT(&set));
  std::vector<std::thread> loops;
  for (int i = 0; i < threads; ++i) loops.emplace_back([=] { Loop(socks, forward, target).Run(); });
  for (auto& t : loops) t.join();
  return 0;
}

}  // namespace bench
