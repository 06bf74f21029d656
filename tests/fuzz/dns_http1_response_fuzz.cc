// The HTTPS DNS server's HTTP/1.1 response reader: heads, bodies framed by
// length, by chunks or by the end of the stream, one response after
// another on one connection. The first input byte chooses the size of the
// pieces the stream arrives in.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "core/dns/transport/http1_response.h"

namespace {

using namespace quorlane;

class MemoryConn final : public network::Conn {
 public:
  MemoryConn(network::Executor executor, std::span<const uint8_t> data, size_t piece)
      : executor_(std::move(executor)), data_(data), piece_(piece) {}
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (data_.empty()) co_return ErrEOF();
    size_t n = std::min({out.size(), piece_, data_.size()});
    std::memcpy(out.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return n;
  }
  network::Task<Error> Write(std::span<const std::byte>) override { co_return Error{}; }
  Error Close() override { return {}; }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

 private:
  network::Executor executor_;
  std::span<const uint8_t> data_;
  size_t piece_;
};

network::Task<void> ReadAll(std::shared_ptr<network::BufferedConn> conn) {
  for (int i = 0; i < 64; ++i) {
    auto reply = co_await dns::ReadHTTP1Response(*conn);
    if (!reply) co_return;
    if (reply->response.body.size() > dns::kMaxHTTPBody) __builtin_trap();
    if (!reply->reusable) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  boost::asio::io_context io;
  auto conn = std::make_shared<MemoryConn>(io.get_executor(), std::span(data + 1, size - 1), piece);
  boost::asio::co_spawn(io, ReadAll(std::make_shared<network::BufferedConn>(conn)), boost::asio::detached);
  io.run();
  return 0;
}
