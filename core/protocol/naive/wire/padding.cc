#include "core/protocol/naive/wire/padding.h"

#include <algorithm>
#include <random>

namespace quorlane::naive {

namespace {

// Padding is cover, not a secret: a fast generator per thread.
std::mt19937_64& PaddingRandom() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

constexpr std::array<std::byte, kMaxPadding> kZeroPadding{};

// The end of the stream inside a frame: the tunnel was cut, which a
// reader must not take for a clean end.
Error NaiveCutFrame(Error err) { return err.Is(ErrEOF()) ? Error::New("unexpected EOF") : err; }
constexpr char kPaddingSymbols[] = "!#$()+<>?@[]^`{}";

}  // namespace

std::string PaddingHeaderFrom(uint64_t groups, unsigned extra) {
  std::string value(30 + (extra % 32), '~');
  for (size_t i = 0; i < 16; ++i) value[i] = kPaddingSymbols[(groups >> (4 * i)) & 0xF];
  return value;
}

std::string GeneratePaddingHeader() {
  auto& random = PaddingRandom();
  unsigned extra = static_cast<unsigned>(random() % 32);
  return PaddingHeaderFrom(random(), extra);
}

PaddingConn::PaddingConn(network::ConnPtr upstream) : WrapperConn(std::move(upstream)) {
  // Both directions are framed until eight frames passed each way.
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Error> PaddingConn::SkipPadding() {
  std::array<std::byte, kMaxPadding> sink;
  while (padding_remaining_ > 0) {
    auto n = co_await upstream_->Read(std::span(sink).first(padding_remaining_));
    if (!n) co_return NaiveCutFrame(n.error());
    padding_remaining_ -= *n;
  }
  co_return Error{};
}

network::Task<Result<size_t>> PaddingConn::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (read_remaining_ > 0) {
      auto n = co_await upstream_->Read(out.first(std::min(read_remaining_, out.size())));
      if (!n) co_return NaiveCutFrame(n.error());
      read_remaining_ -= *n;
      co_return n;
    }
    if (padding_remaining_ > 0) {
      if (Error err = co_await SkipPadding()) co_return err;
    }
    if (read_frames_ >= kPaddedFrames) {
      // The last frame is fully taken: copies may read the stream below.
      layer_.reads_through.store(true, std::memory_order_release);
      co_return co_await upstream_->Read(out);
    }
    size_t got = 0;
    while (got < kFrameHeader) {
      auto n = co_await upstream_->Read(std::span(read_header_).subspan(got));
      if (!n) {
        if (got > 0) co_return NaiveCutFrame(n.error());
        co_return n.error();
      }
      got += *n;
    }
    ++read_frames_;
    read_remaining_ = (static_cast<size_t>(read_header_[0]) << 8) | static_cast<size_t>(read_header_[1]);
    padding_remaining_ = static_cast<size_t>(read_header_[2]);
    // A frame of padding alone gives the reader nothing: the next one may.
  }
}

network::Task<Error> PaddingConn::WriteFrame(std::span<const std::byte> piece) {
  const size_t padding = PaddingRandom()() % (kMaxPadding + 1);
  write_header_[0] = static_cast<std::byte>(piece.size() >> 8);
  write_header_[1] = static_cast<std::byte>(piece.size() & 0xFF);
  write_header_[2] = static_cast<std::byte>(padding);
  const boost::asio::const_buffer frame[] = {
      boost::asio::buffer(write_header_),
      boost::asio::buffer(piece.data(), piece.size()),
      boost::asio::buffer(kZeroPadding.data(), padding),
  };
  // A failed frame still counts: the peer may have seen part of it.
  if (++write_frames_ >= kPaddedFrames) layer_.writes_through.store(true, std::memory_order_release);
  co_return co_await upstream_->WriteBuffers(frame);
}

network::Task<Error> PaddingConn::Write(std::span<const std::byte> data) {
  while (!data.empty() && write_frames_ < kPaddedFrames) {
    auto piece = data.first(std::min(data.size(), kMaxFramePayload));
    if (Error err = co_await WriteFrame(piece)) co_return err;
    data = data.subspan(piece.size());
  }
  if (data.empty()) co_return Error{};
  co_return co_await upstream_->Write(data);
}

network::Task<Error> PaddingConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (write_frames_ >= kPaddedFrames) co_return co_await upstream_->WriteBuffers(data);
  for (const auto& buffer : data) {
    if (Error err = co_await Write({static_cast<const std::byte*>(buffer.data()), buffer.size()})) co_return err;
  }
  co_return Error{};
}

network::Task<Error> PaddingConn::WaitReadable() {
  // While framed, bytes below may be padding or a part of a header.
  if (read_frames_ < kPaddedFrames || padding_remaining_ > 0) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

}  // namespace quorlane::naive
