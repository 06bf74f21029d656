/*
 * Carries one UDP session over a connection's DATAGRAM frames. Incoming fragments pass through the
 * defragger and, once whole, into the inbox that ReadPacket drains; outgoing payloads are cut into
 * fragments that leave through SendDatagram. The inbox also holds the closed state, which stops
 * both directions. The public calls hop to the connection's executor before touching this state,
 * so it needs no lock; Deliver has to be called there already.
 */
#include "core/transport/quic/datagram_flow.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "core/transport/quic/on_executor.h"

namespace quorlane::quic {

using network::Task;

DatagramFlow::DatagramFlow(ConnectionPtr conn, uint32_t session_id, const FlowFraming& framing,
                           std::function<void(uint32_t)> on_close, std::chrono::nanoseconds idle)
    : conn_(std::move(conn)),
      id_(session_id),
      framing_(framing),
      on_close_(std::move(on_close)),
      inbox_(kFlowQueue, idle) {}

DatagramFlow::~DatagramFlow() = default;

void DatagramFlow::Deliver(const Fragment& f, const network::Socksaddr& address) {
  if (inbox_.Closed()) return;
  bool complete = false;
  auto whole = defragger_.Feed(f, complete);
  // The packet is queued with the address of the fragment that completed it; the addresses passed
  // with earlier fragments are not kept.
  if (complete) inbox_.Push(whole, address);
}

Task<Result<network::Socksaddr>> DatagramFlow::ReadPacket(network::Buffer& buffer) {
  auto self = shared_from_this();
  co_return co_await On(conn_->GetExecutor(), ReadHere(buffer));
}

Task<Result<network::Socksaddr>> DatagramFlow::ReadHere(network::Buffer& buffer) {
  auto self = shared_from_this();
  auto from = co_await inbox_.Read(buffer, *conn_);
  // A read that finds the idle time run out ends the flow, so on_close_ runs although nobody
  // called Close.
  if (inbox_.IdleExpired()) CloseHere();
  co_return from;
}

Task<Error> DatagramFlow::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  auto self = shared_from_this();
  auto here = co_await boost::asio::this_coro::executor;
  // On the connection's executor the payload is sent from where it lies.
  if (here == conn_->GetExecutor()) co_return co_await WriteHere(buffer.Bytes(), destination);
  network::Buffer copy = network::Buffer::Copy(buffer.Bytes());
  // The lambda captures nothing on purpose: its parameters live in the coroutine frame until the
  // send is over, while captures would go with the temporary closure.
  co_return co_await On(
      conn_->GetExecutor(),
      [](std::shared_ptr<DatagramFlow> f, network::Buffer p, network::Socksaddr address) -> Task<Error> {
        co_return co_await f->WriteHere(p.Bytes(), std::move(address));
      }(std::static_pointer_cast<DatagramFlow>(self), std::move(copy), destination));
}

Task<Error> DatagramFlow::WriteHere(std::span<const std::byte> payload, network::Socksaddr address) {
  if (inbox_.Closed()) co_return ErrClosed();
  inbox_.Touch();
  size_t header = framing_.HeaderSize(address);
  if (header == 0) co_return Error::New("address too long");
  size_t max = conn_->MaxDatagramSize();
  size_t count = FragmentCount(payload.size(), header, max);
  if (count == 0) co_return Error::New("datagram too large to send");
  Fragment f;
  // The counter has 16 bits: after 65535 the first increment wraps to 0 and the second moves on to
  // 1.
  f.fragment_count = static_cast<uint8_t>(count);
  // A fragmented packet's number is never 0: 0 marks a whole one.
  if (count > 1 && ++next_packet_ == 0) ++next_packet_;
  f.packet_id = count > 1 ? next_packet_ : 0;
  size_t room = max - header;
  std::vector<std::byte>& out = scratch_;
  for (size_t i = 0; i < count; ++i) {
    // With max 1200 and a header of 20, room is 1180, so 3000 bytes leave as parts of 1180, 1180
    // and 640 at offsets 0, 1180 and 2360.
    auto part = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    f.fragment_id = static_cast<uint8_t>(i);
    f.payload = part;
    out.resize(header + part.size());
    framing_.PutHeader(out, id_, f, address);
    if (!part.empty()) std::memcpy(out.data() + header, part.data(), part.size());
    // The first failure ends the write; fragments before it have already been handed over.
    if (Error err = co_await conn_->SendDatagram(out)) co_return err;
  }
  co_return Error{};
}

Error DatagramFlow::SetReadDeadline(network::TimePoint at) {
  boost::asio::post(conn_->GetExecutor(), [self = std::static_pointer_cast<DatagramFlow>(shared_from_this()), at] {
    self->inbox_.SetReadDeadline(at);
  });
  return {};
}

void DatagramFlow::CloseHere() {
  // Idle expiry and Close may both get here; the check lets on_close_ run once at most.
  if (inbox_.Closed()) return;
  inbox_.Close();
  if (on_close_) on_close_(id_);
}

Error DatagramFlow::Close() {
  boost::asio::post(conn_->GetExecutor(),
                    [self = std::static_pointer_cast<DatagramFlow>(shared_from_this())] { self->CloseHere(); });
  return {};
}

}  // namespace quorlane::quic
