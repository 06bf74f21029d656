// The HTTP/2 client that HTTPS DNS and rule-set downloads share, as a
// server answers it: the input follows the server's SETTINGS as its frames
// for the GET on stream 1, arriving in pieces whose sizes the input sets
// (tests/fuzz/feed_conn.h). The client keeps response fields and bounds
// the body; a response over the bound is a failure.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <vector>

#include "core/dns/transport/http2_client.h"
#include "tests/fuzz/feed_conn.h"

namespace {

using namespace quorlane;

constexpr size_t kMaxBody = 4096;

// A connection that has "negotiated" HTTP/2 over the fuzzer's bytes. The
// server's bytes are read only once the client has sent its request (a
// HEADERS frame), as a server answers no earlier.
class FeedTLSConn final : public tls::TLSConn {
 public:
  explicit FeedTLSConn(std::shared_ptr<fuzzing::FeedConn> feed)
      : feed_(std::move(feed)), wait_(feed_->GetExecutor()) {
    layer_.below = feed_.get();
  }
  network::Task<Error> HandshakeContext(Context) override { co_return Error{}; }
  bool HandshakeComplete() const override { return true; }
  tls::ConnectionState State() const override {
    tls::ConnectionState state;
    state.negotiated_protocol = "h2";
    return state;
  }
  network::Conn* NetConn() const override { return feed_.get(); }
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (!requested_) {
      // Bounded, so that a client that never asks cannot hang the run.
      wait_.expires_after(std::chrono::seconds(1));
      (void)co_await wait_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return co_await feed_->Read(out);
  }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    Scan(data);
    co_return co_await feed_->Write(data);
  }
  Error Close() override {
    wait_.cancel();
    return feed_->Close();
  }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return feed_->GetExecutor(); }

 private:
  // Walks the client's frames (after its 24-byte preface) for a HEADERS.
  void Scan(std::span<const std::byte> data) {
    for (std::byte b : data) {
      if (preface_left_ > 0) {
        --preface_left_;
      } else if (skip_ > 0) {
        --skip_;
      } else {
        head_[head_size_++] = uint8_t(b);
        if (head_size_ < sizeof head_) continue;
        head_size_ = 0;
        skip_ = size_t(head_[0]) << 16 | size_t(head_[1]) << 8 | head_[2];
        if (head_[3] == 1 && !requested_) {
          requested_ = true;
          wait_.cancel();
        }
      }
    }
  }

  std::shared_ptr<fuzzing::FeedConn> feed_;
  boost::asio::steady_timer wait_;
  bool requested_ = false;
  size_t preface_left_ = 24, skip_ = 0, head_size_ = 0;
  uint8_t head_[9] = {};
};

network::Task<void> Get(dns::HTTP2Client& client) {
  dns::HTTPRequest request;
  request.method = "GET";
  request.authority = "rules.test";
  request.target = "/rules.qlk";
  request.headers = {{"if-none-match", "\"tag\""}};
  auto response = co_await client.RoundTrip(Context::Background(), request);
  if (response && response->body.size() > kMaxBody) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty SETTINGS frame, the server's preface, as one piece of nine
  // bytes (led by its length byte, as feed_conn.h reads).
  static const uint8_t kSettings[] = {8, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  std::vector<std::byte> input(sizeof kSettings + size);
  std::memcpy(input.data(), kSettings, sizeof kSettings);
  if (size) std::memcpy(input.data() + sizeof kSettings, data, size);
  boost::asio::io_context io;
  {
    auto feed = std::make_shared<fuzzing::FeedConn>(io.get_executor(), input, 256);
    bool dialled = false;
    dns::HTTP2Client client(
        [&](Context) -> network::Task<Result<tls::TLSConnPtr>> {
          // One connection only: a second dial finds the input spent.
          if (std::exchange(dialled, true)) co_return Error::New("no more input");
          co_return tls::TLSConnPtr(std::make_shared<FeedTLSConn>(feed));
        },
        dns::HTTP2ClientOptions{.max_body = kMaxBody, .keep_headers = true, .receive_window = 1u << 20});
    boost::asio::co_spawn(io, Get(client), boost::asio::detached);
    io.run();
  }
  // What closing the client left to run.
  io.restart();
  io.run();
  return 0;
}
