/*
 * Carries a byte stream in each direction over one HTTP/3 request stream, between callers of Read
 * and Write and the session that owns the stream. Incoming bytes go through Deliver into a queue
 * that Read empties. Outgoing bytes are never copied here: Write publishes the caller's span,
 * Produce lends it out, and Written wakes the writer once it has all been passed on. State is
 * unlocked, so it must be touched on the session's executor; Close and CloseWrite post themselves
 * there.
 */
#include "core/transport/quic/http3/tunnel.h"

#include <boost/asio/post.hpp>
#include <cstring>

#include "core/transport/quic/http3/session.h"

namespace quorlane::quic::http3 {

TunnelConn::TunnelConn(std::shared_ptr<Session> session, int64_t id, network::Socksaddr local,
                       network::Socksaddr remote)
    : session_(session), id_(id), local_(local), remote_(remote) {}

network::Executor TunnelConn::GetExecutor() const {
  auto s = session_.lock();
  // A tunnel outlives its session only to report the end.
  return s ? s->connection().GetExecutor() : network::Executor{};
}

Error TunnelConn::Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  auto session = session_.lock();
  if (!session) return ErrClosed();
  if (status != 200) {
    // The answer ends the stream; whatever the client still sends is
    // dropped. Asking it to stop could overtake the answer.
    fin_ = fin_lent_ = true;
    EndReads(ErrClosed());
  }
  return session->RespondTunnel(id_, status, headers, status == 200);
}

network::Task<Result<size_t>> TunnelConn::Read(std::span<std::byte> out) {
  while (Buffered() == 0 && !read_err_) co_await readable_.Wait();
  // Queued bytes come before the error, so data that arrived ahead of the end is still read.
  if (Buffered() == 0) co_return read_err_;
  size_t n = std::min(out.size(), Buffered());
  std::memcpy(out.data(), in_.data() + in_offset_, n);
  in_offset_ += n;
  if (in_offset_ == in_.size()) {
    in_.clear();
    in_offset_ = 0;
  } else if (in_offset_ > kTunnelReadBuffer / 2) {
    // Compacts only past half the limit, to avoid moving bytes on every read: with 600000 of
    // 1000000 bytes consumed, the remaining 400000 move to the front.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_offset_));
    in_offset_ = 0;
  }
  if (Buffered() < kTunnelReadBuffer) drained_.Notify();
  co_return n;
}

network::Task<Error> TunnelConn::Write(std::span<const std::byte> data) {
  if (write_err_) co_return write_err_;
  if (fin_) co_return ErrClosed();
  if (data.empty()) co_return Error{};
  auto session = session_.lock();
  if (!session) co_return ErrClosed();
  out_ = data;
  lent_ = 0;
  passed_ = 0;
  session->ResumeTunnel(id_);
  // Dropped before waiting, so a stalled write does not keep the session alive.
  session.reset();
  while (!out_.empty() && !write_err_) co_await writable_.Wait();
  // After an error out_ still points into the caller's buffer, which Produce must not lend once
  // this returns.
  out_ = {};
  lent_ = 0;
  co_return write_err_;
}

Error TunnelConn::CloseWrite() {
  auto self = std::static_pointer_cast<TunnelConn>(shared_from_this());
  auto session = session_.lock();
  if (!session) return {};
  boost::asio::post(session->connection().GetExecutor(), [self] {
    if (self->fin_) return;
    self->fin_ = true;
    if (auto s = self->session_.lock()) s->ResumeTunnel(self->id_);
  });
  return {};
}

Error TunnelConn::Close() {
  auto self = std::static_pointer_cast<TunnelConn>(shared_from_this());
  auto session = session_.lock();
  if (!session) return {};
  boost::asio::post(session->connection().GetExecutor(), [self] { self->EndOnExecutor(false); });
  return {};
}

void TunnelConn::EndOnExecutor(bool reset) {
  auto session = session_.lock();
  if (session && !read_err_) session->ShutdownTunnel(id_, reset);
  if (!fin_) {
    fin_ = true;
    if (session && !reset) session->ResumeTunnel(id_);
  }
  Fail(ErrClosed());
}

void TunnelConn::Deliver(std::span<const std::byte> data) {
  if (read_err_) return;
  in_.insert(in_.end(), data.begin(), data.end());
  readable_.Notify();
}

void TunnelConn::EndReads(Error err) {
  if (!read_err_) read_err_ = std::move(err);
  readable_.Notify();
  drained_.Notify();
}

void TunnelConn::Fail(Error err) {
  // Copied here because the write side takes the same error next; an error already set on either
  // side stays.
  EndReads(err);
  if (!write_err_) write_err_ = std::move(err);
  writable_.Notify();
}

nghttp3_ssize TunnelConn::Produce(nghttp3_vec* vec, size_t veccnt, uint32_t* flags) {
  if (veccnt > 0 && lent_ < out_.size()) {
    vec[0].base = reinterpret_cast<uint8_t*>(const_cast<std::byte*>(out_.data() + lent_));
    vec[0].len = out_.size() - lent_;
    lent_ = out_.size();
    return 1;
  }
  // EOF is raised once, after the last byte is lent; an idle tunnel passes as 0 == 0.
  if (fin_ && !fin_lent_ && lent_ == out_.size()) {
    fin_lent_ = true;
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP3_ERR_WOULDBLOCK;
}

void TunnelConn::Written(uint64_t n) {
  passed_ += n;
  // Partial counts add up: a 3000-byte write reported as 1200 and then 1800 completes on the
  // second call.
  if (!out_.empty() && passed_ >= out_.size()) {
    out_ = {};
    lent_ = 0;
    passed_ = 0;
    writable_.Notify();
  }
}

network::Task<void> TunnelConn::WaitDrained() { co_await drained_.Wait(); }

}  // namespace quorlane::quic::http3
