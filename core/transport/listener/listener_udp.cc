// The UDP side of the listener: its sockets, their read loops, and the
// way replies go back out.
#include <boost/asio/post.hpp>

#include <utility>

#include "core/common/log/logger.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/udp_batch.h"
#include "core/common/network/udp_try.h"
#include "core/transport/listener/listener.h"
#include "core/transport/listener/udp_socket.h"

namespace quorlane::listener {

namespace asio = boost::asio;

namespace {

// Datagrams the UDP read loop takes without waiting before it lets the
// scheduler run other work once.
constexpr int kUDPReadBurst = 64;

// The socket whose read loop runs on this thread, while it hands
// datagrams to its handler: replies written through it then go out from
// this thread, gathered into `batch` when the loop sends them in a run.
struct UdpReading {
  const Listener* listener = nullptr;
  size_t socket = 0;
  network::UdpSendBatch* batch = nullptr;
};
thread_local UdpReading tls_udp_reading;

// Marks the calling thread as inside a read loop while it lives.
struct UdpReadingScope {
  explicit UdpReadingScope(const Listener* listener, size_t socket, network::UdpSendBatch* batch = nullptr) {
    tls_udp_reading = {listener, socket, batch};
  }
  ~UdpReadingScope() { tls_udp_reading = {}; }
};

}  // namespace

bool Listener::SpreadsUDP() const {
  // A transparent socket takes datagrams for any address, and an address
  // shared with another program must not be shared further.
  return options_.udp_socket_per_thread && !options_.tproxy && !options_.listen.reuse_addr &&
         network::IoPoolFromContext(options_.context).MaxSize() > 1;
}

size_t Listener::MaxUDPSockets() const {
  return SpreadsUDP() ? network::IoPoolFromContext(options_.context).MaxSize() : 1;
}

std::shared_ptr<network::UdpPacketConn> Listener::UDPConn(size_t socket) const {
  return socket < udp_sockets_.size() ? udp_sockets_[socket]->conn : udp_conn_;
}

Error Listener::StartUDP() {
  // The first socket binds alone, so a port that another program holds
  // is refused as always; one more joins it on each other thread the pool
  // has now. The count stays: the kernel picks a source's socket by a
  // hash over the count, so a socket added later would move most sources
  // away from the socket, and so the table, that holds their flows.
  auto conn = ListenUDP();
  if (!conn) return conn.error();
  udp_sockets_.push_back(std::make_unique<UdpSocket>(0, *conn));
  if (SpreadsUDP()) {
    auto& pool = network::IoPoolFromContext(options_.context);
    const ListenSocketOptions socket_options = SocketOptions();
    const network::Executor first = (*conn)->GetExecutor();
    const auto bound = (*conn)->LocalAddr().UdpEndpoint();
    for (size_t i = 0; i < pool.Size() && udp_sockets_.size() < MaxUDPSockets(); ++i) {
      const network::Executor executor = pool.At(i);
      if (executor == first) continue;
      auto sibling = OpenUDPSibling(executor, socket_options, bound);
      if (!sibling) {
        // The sockets opened so far serve.
        options_.logger->Debug("udp server reads on fewer threads: ", sibling.error());
        break;
      }
      udp_sockets_.push_back(std::make_unique<UdpSocket>(udp_sockets_.size(), *sibling));
    }
  }
  for (auto& socket : udp_sockets_) {
    const network::Executor executor = socket->conn->GetExecutor();
    tasks_.Spawn(executor, ReadTask(shared_from_this(), socket.get()));
    if (!options_.disable_packet_output) tasks_.Spawn(executor, WriteBackTask(shared_from_this(), socket.get()));
  }
  return {};
}

void Listener::CloseUDP(std::vector<Error>& errors) {
  std::vector<std::shared_ptr<network::UdpPacketConn>> conns;
  for (auto& socket : udp_sockets_) conns.push_back(socket->conn);
  // A socket opened by ListenUDP alone has no tasks.
  if (conns.empty() && udp_conn_) conns.push_back(udp_conn_);
  for (auto& conn : conns) {
    auto result = std::make_shared<Error>();
    if (network::RunOnThreadOf(conn->GetExecutor(), [conn, result] { *result = conn->Close(); }))
      errors.push_back(*result);
  }
}

network::Task<void> Listener::ReadTask(std::shared_ptr<Listener> self, UdpSocket* socket) {
  (void)self;
  struct CloseSignal {
    Listener* listener;
    UdpSocket* socket;
    ~CloseSignal() {
      socket->outbound_closed.store(true, std::memory_order_seq_cst);
      listener->WakeWriter(*socket);
    }
  } signal{this, socket};
  network::UdpPacketConn* conn = socket->conn.get();
  auto packet_handler = options_.packet_handler.lock();
  auto oob_handler = options_.oob_packet_handler.lock();
  const bool fresh = options_.thread_unsafe_packet_writer;
  network::Buffer shared;
  // Room for the control data of one datagram, made once.
  std::vector<std::byte> control(oob_handler ? kUDPControlBufferSize : 0);
  int burst = 0;
  // Datagrams queued on the socket are read in runs and the replies their
  // handlers write go out in one run after each: two system calls for a
  // run of answers from a cache.
  std::optional<network::UdpReceiveBatch> received;
  network::UdpSendBatch replies;
  if (!fresh && !oob_handler) received.emplace(kUDPReadBufferSize);
  if (!fresh && !received) shared = network::Buffer::Get(kUDPReadBufferSize);
  for (;;) {
    if (received) {
      Result<size_t> count = size_t(0);
      if (++burst < kUDPReadBurst) count = received->TryRead(*conn);
      if (count.ok() && *count == 0) {
        // Nothing queued: let the scheduler run other work, then read on.
        burst = 0;
        Error err = co_await conn->WaitReadable();
        if (!err) continue;
        count = std::move(err);
      }
      if (!count.ok()) {
        if (shutdown_.load() && network::IsClosed(count.error())) co_return;
        (void)conn->Close();
        options_.logger->Error("udp listener closed: ", count.error());
        co_return;
      }
      if (packet_handler) {
        UdpReadingScope reading(this, socket->index, &replies);
        for (size_t i = 0; i < *count; ++i)
          packet_handler->NewPacketEx(received->Datagram(i), received->Source(i), socket->index);
      }
      FlushReplies(*socket, replies);
      continue;
    }
    network::Buffer fresh_buffer;
    network::Buffer* buffer = &shared;
    if (fresh) {
      fresh_buffer = network::Buffer::Get(kUDPReadBufferSize);
      buffer = &fresh_buffer;
    }
    // A handler that kept the shared buffer leaves it empty: take a new one.
    if (!*buffer) *buffer = network::Buffer::Get(kUDPReadBufferSize);
    buffer->Reset();
    if (oob_handler) {
      auto read = co_await conn->ReadPacketWithControl(*buffer, control);
      if (!read) {
        if (shutdown_.load() && network::IsClosed(read.error())) co_return;
        (void)conn->Close();
        options_.logger->Error("udp listener closed: ", read.error());
        co_return;
      }
      oob_handler->NewPacketEx(*buffer, std::span<const std::byte>(control.data(), read->control_len), read->source);
      continue;
    }
    // Queued datagrams are taken without a pass through the scheduler, up
    // to a burst; the loop waits only when the socket has none.
    std::optional<Result<network::Socksaddr>> source;
    if (++burst < kUDPReadBurst) source = network::TryReadPacket(*conn, *buffer);
    if (!source) {
      burst = 0;
      source.emplace(co_await conn->ReadPacket(*buffer));
    }
    if (!source->ok()) {
      if (shutdown_.load() && network::IsClosed(source->error())) co_return;
      (void)conn->Close();
      options_.logger->Error("udp listener closed: ", source->error());
      co_return;
    }
    if (packet_handler) {
      UdpReadingScope reading(this, socket->index);
      packet_handler->NewPacketEx(*buffer, **source, socket->index);
    }
  }
}

void Listener::FlushReplies(UdpSocket& socket, network::UdpSendBatch& replies) {
  if (replies.Empty()) return;
  bool queued = false;
  replies.Flush(
      *socket.conn,
      [this](const network::Socksaddr& destination, const Error& err) {
        if (!shutdown_.load()) options_.logger->Error("udp listener write back: ", destination.String(), ": ", err);
      },
      [this, &socket, &queued](std::span<const std::byte> data, const network::Socksaddr& destination) {
        // The socket has no room now: the write-back task waits for it.
        Record record{network::Buffer::Copy(data), destination};
        if (socket.outbound.TryPush(record)) {
          queued = true;
        } else {
          record.buffer.Release();
          options_.logger->Trace("dropped packet to ", destination.String());
        }
      });
  if (queued) WakeWriter(socket);
}

void Listener::WakeWriter(UdpSocket& socket) {
  if (!socket.writer_waiting.exchange(false, std::memory_order_seq_cst)) return;
  asio::post(socket.writer_wake.get_executor(), [self = shared_from_this(), socket = &socket] {
    socket->writer_wake.cancel();
  });
}

Error Listener::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  const UdpReading& reading = tls_udp_reading;
  return WritePacketVia(reading.listener == this ? reading.socket : 0, buffer, destination);
}

Error Listener::WritePacketVia(size_t socket, network::Buffer& buffer, const network::Socksaddr& destination) {
  if (udp_sockets_.empty()) {
    // No socket reads: the reply has nowhere to go.
    buffer.Release();
    if (shutdown_.load()) return ErrClosed();
    options_.logger->Trace("dropped packet to ", destination.String());
    return {};
  }
  return WriteOn(*udp_sockets_[socket < udp_sockets_.size() ? socket : 0], buffer, destination);
}

Error Listener::WriteOn(UdpSocket& socket, network::Buffer& buffer, const network::Socksaddr& destination) {
  network::UdpPacketConn& conn = *socket.conn;
  // A reply written by a handler of the socket's read loop (an answer
  // from a cache) goes out from this thread when the socket takes it at
  // once; the write loop runs on the same thread, so the socket is never
  // used from two.
  const UdpReading& reading = tls_udp_reading;
  if (reading.listener == this && reading.socket == socket.index) {
    if (reading.batch) {
      if (reading.batch->Add(conn, buffer.Bytes(), destination)) return {};
      // Too long for the run, or the run is full: what is gathered goes
      // first, then this one on its own.
      FlushReplies(socket, *reading.batch);
    }
    if (auto sent = network::TryWritePacket(conn, buffer, destination)) {
      if (*sent && !shutdown_.load()) options_.logger->Error("udp listener write back: ", destination.String(), ": ", *sent);
      return {};
    }
  }
  // From another thread the socket takes the reply at once when it has
  // room and nothing queued is waiting to go first.
  if (!options_.disable_packet_output && socket.outbound.Empty()) {
    if (auto sent = conn.TrySendAnywhere(buffer.Bytes(), destination)) {
      if (*sent && !shutdown_.load()) options_.logger->Error("udp listener write back: ", destination.String(), ": ", *sent);
      return {};
    }
  }
  Record record{std::move(buffer), destination};
  if (!socket.outbound.TryPush(record)) {
    record.buffer.Release();
    if (shutdown_.load()) return ErrClosed();
    options_.logger->Trace("dropped packet to ", destination.String());
    return {};
  }
  WakeWriter(socket);
  return {};
}

network::Task<void> Listener::WriteBackTask(std::shared_ptr<Listener> self, UdpSocket* socket) {
  (void)self;
  network::UdpPacketConn& conn = *socket->conn;
  auto& outbound = socket->outbound;
  Record record;
  for (;;) {
    while (outbound.TryPop(record)) {
      Error err = co_await conn.WritePacket(record.buffer, record.destination);
      record.buffer.Release();
      if (err) {
        if (shutdown_.load() && network::IsClosed(err)) {
          while (outbound.TryPop(record)) record.buffer.Release();
          co_return;
        }
        options_.logger->Error("udp listener write back: ", record.destination.String(), ": ", err);
      }
    }
    if (socket->outbound_closed.load(std::memory_order_seq_cst)) {
      while (outbound.TryPop(record)) record.buffer.Release();
      co_return;
    }
    socket->writer_waiting.store(true, std::memory_order_seq_cst);
    if (!outbound.Empty() || socket->outbound_closed.load(std::memory_order_seq_cst)) {
      socket->writer_waiting.store(false, std::memory_order_seq_cst);
      continue;
    }
    // Woken by WakeWriter, which runs the cancel on this task's thread.
    socket->writer_wake.expires_at(asio::steady_timer::time_point::max());
    co_await socket->writer_wake.async_wait(network::kTuple);
  }
}

}  // namespace quorlane::listener
