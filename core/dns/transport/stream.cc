/*
 * Frames DNS messages on a byte stream and checks what comes back. A query leaves through
 * WriteMessage and its reply is taken by ReadAnswer, which builds on ReadMessage and ReadFull. The
 * TCP and TLS servers hold a QueryBinding around that pair, so a deadline or an ended context
 * breaks off a pending read or write.
 */
#include "core/dns/transport/stream.h"

#include <cstring>

namespace quorlane::dns {

const Error& ErrShortRead() {
  static const Error* e = new Error(Error::New("dns: short read"));
  return *e;
}

// One read may return fewer bytes than asked for, so the loop passes the unfilled tail until `out`
// is full.
network::Task<Error> ReadFull(network::Conn& conn, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = co_await conn.Read(std::as_writable_bytes(out.subspan(done)));
    if (!n) co_return n.error();
    done += *n;
  }
  co_return Error{};
}

network::Task<Error> WriteMessage(network::Conn& conn, uint16_t id, Bytes msg) {
  if (msg.size() < kHeaderSize || msg.size() > 0xFFFF) co_return Error::New("dns: bad message length");
  // For a 40-byte message, bytes 0-1 hold 40, the message fills bytes 2-41, `id` overwrites bytes
  // 2-3, and 42 bytes are sent. The caller's `msg` stays unchanged.
  network::Buffer buffer = network::Buffer::Get(msg.size() + 3);
  auto* out = reinterpret_cast<uint8_t*>(buffer.FreeSpace().data());
  Put16(out, uint16_t(msg.size()));
  std::memcpy(out + 2, msg.data(), msg.size());
  Put16(out + 2, id);
  buffer.Extend(msg.size() + 2);
  co_return co_await conn.Write(buffer.Bytes());
}

network::Task<Result<Message>> ReadMessage(network::Conn& conn) {
  uint8_t head[2];
  if (Error err = co_await ReadFull(conn, head)) co_return err;
  const uint16_t length = Get16(head);
  if (length < 10) co_return ErrShortRead();
  Message msg(length);
  if (Error err = co_await ReadFull(conn, msg)) co_return err;
  if (!Validate(msg)) co_return Error::New("dns: bad message");
  co_return msg;
}

network::Task<Result<Message>> ReadAnswer(network::Conn& conn, Bytes query, uint16_t id) {
  auto answer = co_await ReadMessage(conn);
  if (!answer) co_return answer;
  if (Get16(answer->data()) != id) co_return Error::New("dns: response ID mismatch");
  Header h;
  Question asked, answered;
  if (ReadHeader(*answer, h) && h.qdcount > 0 && ReadQuestion(query, asked) &&
      (!ReadQuestion(*answer, answered) || !answered.SameAs(asked)))
    co_return Error::New("dns: response question mismatch");
  co_return answer;
}

QueryBinding::QueryBinding(const Context& ctx, network::ConnPtr conn) : conn_(std::move(conn)) {
  Context::Clock::time_point deadline;
  if (ctx.Deadline(&deadline)) {
    (void)conn_->SetDeadline(deadline);
    deadline_ = true;
  }
  // Held weakly, so the registration does not keep the connection alive.
  std::weak_ptr<network::Conn> weak = conn_;
  on_done_ = ctx.OnDone([weak] {
    if (auto c = weak.lock()) (void)c->Close();
  });
}

QueryBinding::~QueryBinding() {
  // A connection may outlive this query, so neither the close callback nor the deadline may stay
  // on it.
  on_done_.Release();
  if (deadline_) (void)conn_->SetDeadline(network::kNoDeadline);
}

}  // namespace quorlane::dns
