#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/common/network/conn_memory.h"
#include "core/common/network/errors.h"
#include "core/common/network/idle_memory.h"
#include "core/common/network/nat.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/replay.h"
#include "core/common/network/socket_census.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/network/task_group.h"
#include "core/common/network/timeout.h"
#include "core/common/network/udp_batch.h"
#include "core/common/network/udp_try.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Socksaddr, ParseAndPrint) {
  // A refused text gives only `text` and `ok`.
  struct Case {
    const char* text;
    bool ok;
    bool ip = false;
    const char* host = "";
    uint16_t port = 0;
    const char* printed = "";
  };
  const Case cases[] = {
      {"1.2.3.4:80", true, true, "1.2.3.4", 80, "1.2.3.4:80"},
      {"0.0.0.0:0", true, true, "0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255:65535", true, true, "255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.200.3.45:8080", true, true, "10.200.3.45", 8080, "10.200.3.45:8080"},
      {"[2001:db8::1]:443", true, true, "2001:db8::1", 443, "[2001:db8::1]:443"},
      {"example.com:53", true, false, "example.com", 53, "example.com:53"},
      {"example.com", false},
      {"2001:db8::1:80", false},
      {"host:65536", false},
      {"host:", false},
      {"[::1]80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = Socksaddr::Parse(c.text);
    ASSERT_EQ(addr.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(addr->IsIP(), c.ip);
    EXPECT_EQ(addr->IsFqdn(), !c.ip);
    EXPECT_EQ(addr->AddrString(), c.host);
    EXPECT_EQ(addr->Port(), c.port);
    EXPECT_EQ(addr->String(), c.printed);
  }
  Socksaddr mapped(asio::ip::make_address("::ffff:10.0.0.1"), 7);
  EXPECT_TRUE(mapped.IsIPv4());
  EXPECT_EQ(mapped.Unmap(), Socksaddr(asio::ip::make_address("10.0.0.1"), 7));
  EXPECT_NE(Socksaddr::FromFqdn("a.test", 1), Socksaddr::FromFqdn("b.test", 1));
  EXPECT_FALSE(Socksaddr().IsValid());
}

TEST(ClosedErrors, Classification) {
  namespace ae = asio::error;
  struct Case {
    Error err;
    bool closed;
    bool closed_or_canceled;
  };
  const Case cases[] = {
      {FromErrorCode(ae::eof), true, true},
      {FromErrorCode(ae::connection_reset), true, true},
      {FromErrorCode(ae::broken_pipe), true, true},
      {FromErrorCode(ae::not_connected), true, true},
      {FromErrorCode(ae::operation_aborted), true, true},
      {Wrap("read", ErrClosed()), true, true},
      {ErrServerClosed(), true, true},
      {ErrCanceled(), false, true},
      {ErrDeadlineExceeded(), false, true},
      {FromErrorCode(ae::timed_out), false, true},
      {FromErrorCode(ae::connection_refused), false, false},
      {Error::New("something else"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(IsClosed(c.err), c.closed);
    EXPECT_EQ(IsClosedOrCanceled(c.err), c.closed_or_canceled);
  }
  EXPECT_EQ(FromErrorCode(ae::connection_reset).Text(), "Connection reset by peer");
}

TEST(BufferPool, WindowAndReuse) {
  const int64_t before = BuffersInUse();
  {
    Buffer b = Buffer::Get(100);
    EXPECT_EQ(b.Capacity(), kSmallBufferSize);
    b.Reset(16);
    std::memcpy(b.FreeSpace().data(), "abc", 3);
    b.Extend(3);
    auto header = b.ExtendHeader(2);
    header[0] = std::byte{'<'};
    header[1] = std::byte{'>'};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), b.Len()), "<>abc");
    Buffer moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(BuffersInUse(), before + 1);
  }
  EXPECT_EQ(BuffersInUse(), before);
  EXPECT_EQ(Buffer::Get(65535 + kPacketHeadroom).Capacity(), kLargeBufferSize);
}

// Connection memory: blocks of every size class stay intact while many
// slabs fill, and freeing them in any order, on the thread that took them
// or on another one, gives the slabs back, but for at most one per class
// and allocating thread.
TEST(ConnMemory, BlocksIntactAndSlabsReturned) {
  struct Block {
    unsigned char* p;
    size_t size;
  };
  for (int threads : {0, 4}) {
    SCOPED_TRACE(threads ? "taken on other threads" : "taken on this thread");
    const int64_t before = ConnMemoryBytes();
    std::vector<Block> blocks;
    std::mutex mu;
    auto take = [&](unsigned seed, int count) {
      std::mt19937 random(seed);
      std::vector<Block> mine;
      for (int i = 0; i < count; ++i) {
        size_t size = 1 + random() % kMaxConnBlock;
        auto* p = static_cast<unsigned char*>(AllocateConnMemory(size));
        std::fill(p, p + size, static_cast<unsigned char>(i + seed));
        mine.push_back({p, size});
      }
      std::lock_guard lock(mu);
      blocks.insert(blocks.end(), mine.begin(), mine.end());
    };
    if (threads == 0) {
      take(7, 20000);
    } else {
      std::vector<std::thread> takers;
      for (int t = 0; t < threads; ++t) takers.emplace_back(take, 7 + t, 5000);
      for (auto& t : takers) t.join();
    }
    EXPECT_GT(ConnMemoryBytes(), before);
    std::mt19937 random(11);
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      unsigned char want = b.p[0];
      EXPECT_TRUE(std::all_of(b.p, b.p + b.size, [&](unsigned char c) { return c == want; })) << "block " << i;
      FreeConnMemory(b.p, b.size);
    }
    const int64_t kept_per_thread = static_cast<int64_t>(kMaxConnBlock / kConnBlockGranule) * 64 * 1024;
    EXPECT_LE(ConnMemoryBytes(), before + std::max(threads, 1) * kept_per_thread);
    // Memory given back is usable again.
    void* again = AllocateConnMemory(100);
    ASSERT_NE(again, nullptr);
    std::fill_n(static_cast<char*>(again), 100, 'x');
    FreeConnMemory(again, 100);
  }
}

// The spare slab a class keeps once its blocks are all freed: a burst's
// pages beyond its first few go back to the system, those first pages stay
// resident, and the next block is carved from them again.
TEST(ConnMemory, SpareSlabReleasesABurstButKeepsItsFirstPages) {
  std::thread([] {
    constexpr size_t kPage = 4096, kSlab = 64 * 1024;
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {  // 40 KB of one class, within one slab
      blocks.push_back(AllocateConnMemory(1000));
      std::memset(blocks.back(), 0x5a, 1000);
    }
    auto* slab = reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(blocks[0]) & ~(kSlab - 1));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) & ~(kSlab - 1), reinterpret_cast<uintptr_t>(slab));
    for (void* b : blocks) FreeConnMemory(b, 1000);
    std::vector<unsigned char> resident(kSlab / kPage);
    ASSERT_EQ(mincore(slab, kSlab, resident.data()), 0);
    for (size_t page = 0; page < 4; ++page) EXPECT_TRUE(resident[page] & 1) << "page " << page;
    for (size_t page = 4; page < 40000 / kPage; ++page) EXPECT_FALSE(resident[page] & 1) << "page " << page;
    void* again = AllocateConnMemory(1000);
    EXPECT_EQ(again, blocks[0]);
    FreeConnMemory(again, 1000);
    // Released after a burst, the spare slab is unmapped whole.
    const int64_t kept = ConnMemoryBytes();
    ReleaseSpareConnSlabs();
    EXPECT_LE(ConnMemoryBytes(), kept - static_cast<int64_t>(kSlab));
    EXPECT_NE(mincore(slab, kSlab, resident.data()), 0);
  }).join();
}

// The event loop keeps the record of every closed socket for reuse; a
// release frees them on every thread of the pool, and the threads open
// sockets as before afterwards.
TEST(IdleMemory, ReleaseFreesTheRecordsOfClosedSockets) {
  IoPool pool(2);
  constexpr size_t kSockets = 300;
  auto release = [&] {
    std::promise<size_t> freed;
    ReleaseIdleConnectionMemory(pool, [&](size_t n) { freed.set_value(n); });
    return freed.get_future().get();
  };
  (void)release();
  for (size_t t = 0; t < pool.Size(); ++t) {
    std::vector<asio::ip::tcp::socket> sockets;
    for (size_t i = 0; i < kSockets; ++i) sockets.emplace_back(pool.At(t)).open(asio::ip::tcp::v4());
  }
  EXPECT_EQ(release(), pool.Size() * kSockets);
  EXPECT_EQ(release(), 0u);
  for (size_t t = 0; t < pool.Size(); ++t) {
    asio::ip::tcp::socket again(pool.At(t));
    boost::system::error_code ec;
    again.open(asio::ip::tcp::v4(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

// Connections opened and closed on a pool's thread: once a crowd of
// kSocketReleasePeak of them has fallen, the release has freed the event
// loop's records of their sockets by itself; a smaller crowd leaves them.
TEST(IdleMemory, ABurstOfConnectionsReleasesOnceItFalls) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t needed = 2 * kSocketReleasePeak + 256;
  if (files.rlim_cur < needed && files.rlim_max >= needed) {
    files.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  IoPool pool(1);
  auto release = [&] {
    std::promise<size_t> freed;
    ReleaseIdleConnectionMemory(pool, [&](size_t n) { freed.set_value(n); });
    return freed.get_future().get();
  };
  (void)release();
  for (int64_t crowd : {kSocketReleasePeak / 2, kSocketReleasePeak}) {
    // The census's release, posted from the thread, is queued once this
    // work has returned; a round trip behind it puts the release asked for
    // here after that one.
    RunOnThreadOf(pool.At(0), [&] {
      std::vector<std::shared_ptr<TcpConn>> conns;
      for (int64_t i = 0; i < crowd; ++i) {
        asio::ip::tcp::socket socket(pool.At(0));
        socket.open(asio::ip::tcp::v4());
        conns.push_back(TcpConn::Make(std::move(socket)));
      }
      while (!conns.empty()) conns.pop_back();
    });
    RunOnThreadOf(pool.At(0), [] {});
    const size_t left = release();
    if (crowd < kSocketReleasePeak)
      EXPECT_GE(left, static_cast<size_t>(crowd));
    else
      EXPECT_EQ(left, 0u);
  }
}

// Tasks spawned from several threads onto several I/O threads, each waiting
// on a timer that only its stop function cancels: StopAll reaches every one,
// Wait returns once all have ended, and a task spawned after StopAll is
// stopped as it starts.
TEST(TaskGroup, StopAllReachesTheTasksOfEveryThread) {
  IoPool pool(3);
  TaskGroup group;
  std::atomic<int> ended{0};
  auto wait_for_stop = [](std::shared_ptr<boost::asio::steady_timer> timer, std::atomic<int>& ended) -> Task<void> {
    const auto as_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await timer->async_wait(as_tuple);
    ++ended;
  };
  auto spawn = [&](const Executor& executor) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::hours(1));
    group.Spawn(executor, wait_for_stop(timer, ended), [timer] { timer->cancel(); });
  };
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t)
    spawners.emplace_back([&] {
      for (int i = 0; i < 50; ++i) spawn(pool.Next());
    });
  for (auto& t : spawners) t.join();
  EXPECT_EQ(group.Running(), 200u);
  EXPECT_FALSE(group.Wait(20ms));
  group.StopAll();
  EXPECT_TRUE(group.Wait(5s));
  EXPECT_EQ(ended.load(), 200);
  spawn(pool.Next());
  EXPECT_TRUE(group.Wait(5s));
  EXPECT_EQ(ended.load(), 201);
}

// A recording packet connection for translation tests.
class EchoPacketConn : public PacketConn {
 public:
  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override {
    buffer.Extend(1);
    co_return next_source;
  }
  Task<Error> WritePacket(Buffer&, const Socksaddr& destination) override {
    last_destination = destination;
    co_return Error{};
  }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return {}; }
  Socksaddr next_source;
  Socksaddr last_destination;
};

TEST(Nat, TranslatesBothWaysOrOneWay) {
  nettest::IoThread io;
  const Socksaddr origin(asio::ip::make_address("198.51.100.7"), 53);
  const Socksaddr domain = Socksaddr::FromFqdn("dns.test", 53);
  const Socksaddr other(asio::ip::make_address("192.0.2.9"), 53);
  for (bool two_way : {true, false}) {
    SCOPED_TRACE(two_way);
    auto inner = std::make_shared<EchoPacketConn>();
    PacketConnPtr nat =
        two_way ? NewNatPacketConn(inner, origin, domain) : NewUnidirectionalNatPacketConn(inner, origin, domain);
    io.Run([&]() -> Task<void> {
      Buffer b = Buffer::Get(64);
      Error written = co_await nat->WritePacket(b, domain);
      EXPECT_FALSE(written);
      EXPECT_EQ(inner->last_destination, origin);
      written = co_await nat->WritePacket(b, other);
      EXPECT_FALSE(written);
      EXPECT_EQ(inner->last_destination, other);
      inner->next_source = origin;
      auto from = co_await nat->ReadPacket(b);
      EXPECT_EQ(*from, two_way ? domain : origin);
      inner->next_source = other;
      from = co_await nat->ReadPacket(b);
      EXPECT_EQ(*from, other);
    });
  }
}

// A connection dialed to `listener` on `io`, or null.
std::shared_ptr<TcpConn> DialAccepted(nettest::IoThread& io, nettest::PosixListener& listener) {
  auto conn = io.Run([&]() -> Task<std::optional<Result<std::shared_ptr<TcpConn>>>> {
                  co_return co_await DialTcp(Context::Background(), listener.addr());
                }).value();
  return conn.ok() ? *conn : nullptr;
}

// Deadlines end a waiting read with a time-out; clearing one lets reads
// wait again; the timeout helper gives up on a slow operation.
TEST(TcpConnDeadline, ReadTimesOut) {
  nettest::IoThread io;
  nettest::PosixListener listener;
  auto conn = DialAccepted(io, listener);
  ASSERT_TRUE(conn);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  auto result = io.Run([&]() -> Task<Error> {
    std::byte b[8];
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    auto n = co_await conn->Read(b);
    co_return n.ok() ? Error{} : n.error();
  });
  EXPECT_TRUE(result.Is(ErrTimeout())) << result.Text();
  auto later = io.Run([&]() -> Task<std::optional<Result<size_t>>> {
                   (void)conn->SetReadDeadline(kNoDeadline);
                   ::send(peer, "ok", 2, 0);
                   std::byte b[8];
                   co_return co_await conn->Read(b);
                 }).value();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, 2u);
  bool finished = io.Run([&]() -> Task<bool> { co_return co_await Timeout(Sleep(10s), 20ms); });
  EXPECT_FALSE(finished);
  (void)conn->Close();
  ::close(peer);
}

// One deadline covers the reads under it, however many: kept after a read
// that ended in time, it still ends the next read that waits past it; moved
// later between reads, it does not end a read at the old time; moved
// earlier, it ends the read at the new time.
TEST(TcpConnDeadline, CoversSeveralReadsAndFollowsChanges) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;      // deadline from the first read on
    std::chrono::milliseconds second;     // set again before the second read; 0: kept
    std::chrono::milliseconds send_after;  // the peer's byte for the second read; 0: none
    bool times_out;
  } cases[] = {
      {"kept", 80ms, 0ms, 0ms, true},
      {"moved later", 40ms, 600ms, 150ms, false},
      {"moved earlier", 5000ms, 40ms, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::IoThread io;
    nettest::PosixListener listener;
    auto conn = DialAccepted(io, listener);
    ASSERT_TRUE(conn);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "a", 1, 0), 1);
    std::thread sender;
    const auto start = std::chrono::steady_clock::now();
    auto second = io.Run([&]() -> Task<std::optional<Result<size_t>>> {
      std::byte b[8];
      (void)conn->SetReadDeadline(start + c.first);
      auto first = co_await conn->Read(b);
      if (!first.ok()) co_return first;
      if (c.second.count()) (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + c.second);
      if (c.send_after.count())
        sender = std::thread([&] {
          std::this_thread::sleep_for(c.send_after);
          (void)::send(peer, "b", 1, 0);
        });
      // Bounded: a deadline that never fires fails here rather than hangs.
      auto read = co_await Timeout(conn->Read(b), 3s);
      if (!read) co_return Result<size_t>(Error::New("the read outlived every deadline"));
      co_return *read;
    }).value();
    const auto took = std::chrono::steady_clock::now() - start;
    if (sender.joinable()) sender.join();
    if (c.times_out) {
      EXPECT_TRUE(!second.ok() && second.error().Is(ErrTimeout())) << (second.ok() ? "read" : second.error().Text());
      EXPECT_LT(took, 1500ms);
    } else {
      ASSERT_TRUE(second.ok()) << second.error().Text();
      EXPECT_EQ(*second, 1u);
    }
    (void)conn->Close();
    ::close(peer);
  }
}

// Replayed bytes come first, then the connection's own.
TEST(ReplayConn, HeldBytesFirst) {
  nettest::IoThread io;
  nettest::PosixListener listener;
  auto conn = io.Run([&]() -> Task<std::optional<Result<std::shared_ptr<TcpConn>>>> {
                  co_return co_await DialTcp(Context::Background(), listener.addr());
                }).value();
  ASSERT_TRUE(conn.ok());
  int peer = listener.Accept();
  ::send(peer, "world", 5, 0);
  ::shutdown(peer, SHUT_WR);
  std::vector<Buffer> held;
  held.push_back(Buffer::Copy(std::as_bytes(std::span("hello ", 6))));
  auto replay = std::make_shared<ReplayConn>(*conn, std::move(held));
  EXPECT_FALSE(replay->Layer().reads_through);
  std::string got = io.Run([&]() -> Task<std::string> {
    std::string out;
    std::byte b[4];
    for (;;) {
      auto n = co_await replay->Read(b);
      if (!n.ok()) break;
      out.append(reinterpret_cast<const char*>(b), *n);
    }
    co_return out;
  });
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(replay->Layer().reads_through);
  (void)replay->Close();
  ::close(peer);
}

// A try-read answers only from what is queued: nothing while the socket is
// empty, one datagram with its source when there is one; a try-write is
// taken at once or refused with the write's own error.
TEST(UdpTry, ReadAndWriteNeverWait) {
  asio::io_context io;
  const Socksaddr loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto a = ListenUdp(io.get_executor(), loopback);
  auto b = ListenUdp(io.get_executor(), loopback);
  ASSERT_TRUE(a.ok() && b.ok());
  Buffer in = Buffer::Get(2048);
  EXPECT_FALSE(TryReadPacket(**a, in).has_value());
  Buffer out = Buffer::Copy(std::as_bytes(std::span("ping", 4)));
  auto sent = TryWritePacket(**b, out, (*a)->LocalAddr());
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent) << sent->Text();
  pollfd ready{(*a)->socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  auto got = TryReadPacket(**a, in);
  ASSERT_TRUE(got.has_value() && got->ok());
  EXPECT_EQ(**got, (*b)->LocalAddr());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.Data()), in.Len()), "ping");
  EXPECT_FALSE(TryReadPacket(**a, in).has_value());  // drained
  auto to_name = TryWritePacket(**b, out, Socksaddr::FromFqdn("name.test", 53));
  ASSERT_TRUE(to_name.has_value());
  EXPECT_TRUE(*to_name);
  (void)(*a)->Close();
  auto closed = TryReadPacket(**a, in);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->error().Is(ErrClosed())) << closed->error().Text();
  io.poll();
}

// A run read in one call gives each queued datagram with its source, in
// order, and the batch grows while runs fill it; a run sent in one call
// reaches every destination, a datagram the socket refuses is reported
// without losing the others, and what does not fit a slot is left to the
// caller.
TEST(UdpBatch, RunsInOneCall) {
  asio::io_context io;
  const Socksaddr loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto server = ListenUdp(io.get_executor(), loopback);
  auto c1 = ListenUdp(io.get_executor(), loopback);
  auto c2 = ListenUdp(io.get_executor(), loopback);
  ASSERT_TRUE(server.ok() && c1.ok() && c2.ok());
  UdpReceiveBatch received(2048);
  auto read = received.TryRead(**server);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 0u);
  auto send = [&](UdpPacketConn& from, std::string text) {
    Buffer b = Buffer::Copy(std::as_bytes(std::span(text)));
    ASSERT_FALSE(*TryWritePacket(from, b, (*server)->LocalAddr()));
  };
  auto text = [](Buffer& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Len()); };
  // The first run holds one datagram, the next two, then four.
  for (int i = 0; i < 7; ++i) send(i % 2 ? **c2 : **c1, "q" + std::to_string(i));
  std::vector<std::pair<std::string, Socksaddr>> got;
  std::vector<size_t> runs;
  for (int attempt = 0; attempt < 100 && got.size() < 7; ++attempt) {
    pollfd ready{(*server)->socket().native_handle(), POLLIN, 1000};
    ASSERT_EQ(::poll(&ready, 1, 1000), 1);
    read = received.TryRead(**server);
    ASSERT_TRUE(read.ok());
    runs.push_back(*read);
    for (size_t i = 0; i < *read; ++i) got.emplace_back(text(received.Datagram(i)), received.Source(i));
  }
  ASSERT_EQ(got.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(got[i].first, "q" + std::to_string(i));
    EXPECT_EQ(got[i].second, (i % 2 ? *c2 : *c1)->LocalAddr());
  }
  EXPECT_EQ(runs.front(), 1u);
  EXPECT_GT(*std::max_element(runs.begin(), runs.end()), 1u);

  UdpSendBatch replies;
  auto bytes = [](const std::string& s) { return std::as_bytes(std::span(s)); };
  const std::string a = "a1", b = "b1", c = "a2";
  EXPECT_TRUE(replies.Add(**server, bytes(a), (*c1)->LocalAddr()));
  EXPECT_TRUE(replies.Add(**server, bytes(b), (*c2)->LocalAddr()));
  // An IPv6 destination on an IPv4 socket is refused by the system.
  EXPECT_TRUE(replies.Add(**server, bytes(b), Socksaddr(asio::ip::make_address("::1"), 9)));
  EXPECT_TRUE(replies.Add(**server, bytes(c), (*c1)->LocalAddr()));
  EXPECT_FALSE(replies.Add(**server, bytes(std::string(UdpSendBatch::kSlotSize + 1, 'x')), (*c1)->LocalAddr()));
  EXPECT_FALSE(replies.Add(**server, bytes(a), Socksaddr::FromFqdn("name.test", 53)));
  std::vector<Socksaddr> failed;
  size_t deferred = 0;
  replies.Flush(
      **server, [&](const Socksaddr& to, const Error&) { failed.push_back(to); },
      [&](std::span<const std::byte>, const Socksaddr&) { ++deferred; });
  EXPECT_TRUE(replies.Empty());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Port(), 9);
  EXPECT_EQ(deferred, 0u);
  auto receive = [&](UdpPacketConn& conn) {
    pollfd ready{conn.socket().native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 5000), 1);
    Buffer in = Buffer::Get(2048);
    auto r = TryReadPacket(conn, in);
    return r && r->ok() ? text(in) : std::string("none");
  };
  EXPECT_EQ(receive(**c1), "a1");
  EXPECT_EQ(receive(**c1), "a2");
  EXPECT_EQ(receive(**c2), "b1");
  (void)(*server)->Close();
  EXPECT_TRUE(received.TryRead(**server).error().Is(ErrClosed()));
  io.poll();
}

}  // namespace
}  // namespace quorlane::network
