/*
 * Finds out on the first data whether a response body is gzip, and from then on either forwards
 * reads or inflates them. The first Read borrows the caller's buffer for the raw bytes, because
 * the encoding is only asked for once some have arrived; plain bytes are then already in place,
 * while gzip bytes move into in_ and Inflate takes over. Inflate refills in_ from the stream and
 * keeps the zlib state from call to call.
 */
#include "core/transport/v2ray/http/decoding_conn.h"

#include <zlib.h>

#include <cstring>

#include "core/transport/v2ray/http1/head.h"

namespace quorlane::v2ray::http {
namespace {

// Encoded bytes read from the stream at a time.
constexpr size_t kEncodedChunk = 16 * 1024;

}  // namespace

DecodingConn::DecodingConn(std::shared_ptr<mux::Stream> stream) : WrapperConn(stream), stream_(std::move(stream)) {
  // Until the encoding is known, copies read through this layer.
  layer_.reads_through = false;
}

DecodingConn::~DecodingConn() {
  if (z_) inflateEnd(z_.get());
}

network::Task<Error> DecodingConn::WaitReadable() {
  if (mode_ == Mode::kGzip && in_pos_ < in_end_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Result<size_t>> DecodingConn::Read(std::span<std::byte> out) {
  if (mode_ == Mode::kPlain) co_return co_await upstream_->Read(out);
  if (mode_ == Mode::kGzip) co_return co_await Inflate(out);
  if (out.empty()) co_return size_t{0};
  // The response's fields come before its first data.
  auto n = co_await upstream_->Read(out);
  // An error or an empty read settles nothing, so the next Read looks at the encoding again.
  if (!n || *n == 0) co_return n;
  if (!http1::EqualsIgnoreCase(stream_->ResponseEncoding(), "gzip")) {
    mode_ = Mode::kPlain;
    layer_.reads_through.store(true, std::memory_order_release);
    co_return *n;
  }
  mode_ = Mode::kGzip;
  z_ = std::make_unique<z_stream_s>();
  std::memset(z_.get(), 0, sizeof(z_stream_s));
  // 16 + the largest window: gzip framing only.
  if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
    z_.reset();
    co_return Error::New("v2ray-http: gzip: cannot start the decoder");
  }
  // At least kEncodedChunk, since each later refill may write that much at the front.
  in_.resize(std::max(kEncodedChunk, *n));
  // Inflate writes its decoded bytes into out, so the encoded ones there must be saved first.
  std::memcpy(in_.data(), out.data(), *n);
  in_pos_ = 0;
  in_end_ = *n;
  co_return co_await Inflate(out);
}

network::Task<Result<size_t>> DecodingConn::Inflate(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (in_pos_ == in_end_ && !input_ended_) {
      auto n = co_await upstream_->Read(std::span(in_).first(kEncodedChunk));
      // The end of input is only noted here; whether it is a proper end depends on the last member
      // having ended, tested below.
      if (!n && !n.error().Is(ErrEOF())) co_return n.error();
      in_pos_ = 0;
      in_end_ = n ? *n : 0;
      if (!n) input_ended_ = true;
    }
    if (in_pos_ == in_end_) {
      if (member_ended_) co_return ErrEOF();
      co_return Error::New("v2ray-http: gzip: unexpected end of body");
    }
    if (member_ended_) {
      // Another member follows: a body may be several gzip members.
      if (inflateReset(z_.get()) != Z_OK) co_return Error::New("v2ray-http: gzip: cannot restart the decoder");
      member_ended_ = false;
    }
    z_->next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
    z_->avail_in = static_cast<uInt>(in_end_ - in_pos_);
    z_->next_out = reinterpret_cast<Bytef*>(out.data());
    z_->avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    int rc = inflate(z_.get(), Z_NO_FLUSH);
    size_t produced = reinterpret_cast<std::byte*>(z_->next_out) - out.data();
    // What zlib left unread stays for the next round: with in_end_ at 16384 and avail_in at 384,
    // in_pos_ becomes 16000.
    in_pos_ = in_end_ - z_->avail_in;
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return Error::New(std::string("v2ray-http: gzip: ") + (z_->msg ? z_->msg : "bad data"));
    }
    // A round can use up input and give no output, as with a bare gzip header, so the loop goes on
    // instead of returning zero bytes.
    if (produced > 0) co_return produced;
  }
}

}  // namespace quorlane::v2ray::http
