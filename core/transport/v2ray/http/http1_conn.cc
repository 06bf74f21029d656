/*
 * Carries one stream over an HTTP/1.1 connection by treating its two directions separately: the
 * first write takes the request head along, and the first read takes the response head off. Each
 * direction has its own flag and advances without the other, and Publish records in layer_ which
 * of them no longer needs this class.
 */
#include "core/transport/v2ray/http/http1_conn.h"

#include <cstring>

#include "core/transport/v2ray/http1/client_head.h"

namespace quorlane::v2ray::http {

namespace {
// The head and the first bytes leave in one write when they fit.
constexpr size_t kFirstWrite = 32 * 1024;
}  // namespace

HTTP1Conn::HTTP1Conn(network::ConnPtr raw, std::string head) : WrapperConn(std::move(raw)), head_(std::move(head)) {
  layer_.early = this;
  Publish();
}

void HTTP1Conn::Publish() {
  layer_.writes_through.store(request_written_, std::memory_order_release);
  layer_.reads_through.store(response_read_ && cache_pos_ >= cache_.size(), std::memory_order_release);
}

network::Task<Error> HTTP1Conn::Write(std::span<const std::byte> data) {
  boost::asio::const_buffer b(data.data(), data.size());
  // The buffer lives in this coroutine's frame, so the span over it stays valid until the write is
  // done.
  co_return co_await WriteBuffers(std::span(&b, 1));
}

network::Task<Error> HTTP1Conn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (request_written_) co_return co_await upstream_->WriteBuffers(data);
  size_t total = head_.size();
  for (const auto& b : data) total += b.size();
  Error err;
  // A head of 300 bytes with 1000 bytes of data goes out as one write of 1300; past kFirstWrite
  // the data is not copied and follows the head in a second write.
  if (total <= kFirstWrite) {
    std::string first = std::move(head_);
    for (const auto& b : data) first.append(static_cast<const char*>(b.data()), b.size());
    err = co_await upstream_->Write(std::as_bytes(std::span(first)));
  } else {
    err = co_await upstream_->Write(std::as_bytes(std::span(head_)));
    if (!err) err = co_await upstream_->WriteBuffers(data);
  }
  head_.clear();
  head_.shrink_to_fit();
  if (err) co_return Wrap("write request", err);
  request_written_ = true;
  Publish();
  co_return Error{};
}

network::Task<Result<size_t>> HTTP1Conn::Read(std::span<std::byte> out) {
  if (!response_read_) {
    auto reply = co_await http1::ReadResponse(*upstream_);
    if (!reply) co_return Wrap("read response", reply.error());
    if (reply->head.status != 200)
      co_return Error::New("v2ray-http: unexpected status: " + std::to_string(reply->head.status) + " " +
                           reply->head.reason);
    cache_ = std::move(reply->behind);
    response_read_ = true;
    // With nothing behind the head, reads may bypass this layer at once; otherwise only after the
    // cache is drained.
    Publish();
  }
  if (cache_pos_ < cache_.size()) {
    // A small buffer takes the cache in parts: 1000 cached bytes read 400 at a time come as 400,
    // 400 and 200.
    size_t n = std::min(out.size(), cache_.size() - cache_pos_);
    std::memcpy(out.data(), cache_.data() + cache_pos_, n);
    cache_pos_ += n;
    if (cache_pos_ >= cache_.size()) {
      cache_.clear();
      cache_.shrink_to_fit();
      cache_pos_ = 0;
      Publish();
    }
    co_return n;
  }
  co_return co_await upstream_->Read(out);
}

network::Task<Error> HTTP1Conn::WaitReadable() {
  // Cached bytes have already left the connection, which might never signal for them.
  if (cache_pos_ < cache_.size()) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

}  // namespace quorlane::v2ray::http
