/*
 * Carries one UDP session over a QUIC connection's datagrams, joining fragments on the way in and
 * splitting large payloads on the way out. Reads, writes, deadlines and closes are moved to the
 * connection's executor, which takes the place of a lock around the inbox and the other state.
 * Deliver does not move itself, so its caller must already run there.
 */
#include "core/protocol/hysteria2/wire/udp.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "core/transport/quic/on_executor.h"

namespace quorlane::hysteria2 {

using network::Task;

UDPFlow::UDPFlow(quic::ConnectionPtr conn, uint32_t session_id, std::function<void(uint32_t)> on_close,
                 std::chrono::nanoseconds idle)
    : conn_(std::move(conn)), id_(session_id), on_close_(std::move(on_close)), inbox_(kFlowQueue, idle) {}

UDPFlow::~UDPFlow() = default;

void UDPFlow::Deliver(const UDPMessage& m) {
  if (inbox_.Closed()) return;
  bool complete = false;
  Bytes whole = defragger_.Feed(m, complete);
  if (!complete) return;
  // The source is taken from the fragment that completed the packet; if it does not parse, the
  // packet is dropped.
  auto from = network::Socksaddr::Parse(m.address);
  if (from) inbox_.Push(whole, std::move(*from));
}

Task<Result<network::Socksaddr>> UDPFlow::ReadPacket(network::Buffer& buffer) {
  auto self = shared_from_this();
  co_return co_await quic::On(conn_->GetExecutor(), ReadHere(buffer));
}

Task<Result<network::Socksaddr>> UDPFlow::ReadHere(network::Buffer& buffer) {
  auto self = shared_from_this();
  auto from = co_await inbox_.Read(buffer, *conn_);
  // An idle timeout shows up through a read, so this is where the flow closes itself and on_close_
  // reports its ID.
  if (inbox_.IdleExpired()) CloseHere();
  co_return from;
}

Task<Error> UDPFlow::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  auto self = shared_from_this();
  auto here = co_await boost::asio::this_coro::executor;
  // On the connection's executor the payload is sent from where it lies.
  if (here == conn_->GetExecutor()) co_return co_await WriteHere(buffer.Bytes(), destination.String());
  // Elsewhere the payload is copied and handed over as a coroutine parameter, so the frame owns it
  // while the write runs on the other executor.
  network::Buffer copy = network::Buffer::Copy(buffer.Bytes());
  co_return co_await quic::On(conn_->GetExecutor(), [](std::shared_ptr<UDPFlow> f, network::Buffer p,
                                                        std::string address) -> Task<Error> {
    co_return co_await f->WriteHere(p.Bytes(), std::move(address));
  }(std::static_pointer_cast<UDPFlow>(self), std::move(copy), destination.String()));
}

Task<Error> UDPFlow::WriteHere(std::span<const std::byte> payload, std::string address) {
  if (inbox_.Closed()) co_return ErrClosed();
  if (address.size() > kMaxAddressLength) co_return Error::New("address too long");
  inbox_.Touch();
  UDPMessage m;
  m.session_id = id_;
  m.address = address;
  size_t header = UDPHeaderSize(address);
  size_t max = conn_->MaxDatagramSize();
  size_t count = FragmentCount(payload.size(), header, max);
  if (count == 0) co_return Error::New("datagram too large to send");
  m.fragment_count = static_cast<uint8_t>(count);
  // Fragments of one packet share a nonzero-started counter value for reassembly; an unsplit
  // packet needs none and uses 0.
  m.packet_id = count > 1 ? ++next_packet_ : 0;
  size_t room = max - header;
  std::vector<std::byte>& out = scratch_;
  // Every fragment repeats the full header. With a 19-byte header and a 1200-byte limit, room is
  // 1181, so 3000 bytes go out as 1181, 1181 and 638. A failed send abandons the remaining
  // fragments.
  for (size_t i = 0; i < count; ++i) {
    auto part = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    m.fragment_id = static_cast<uint8_t>(i);
    out.resize(header + part.size());
    PutUDPHeader(out, m);
    if (!part.empty()) std::memcpy(out.data() + header, part.data(), part.size());
    if (Error err = co_await conn_->SendDatagram(out)) co_return err;
  }
  co_return Error{};
}

Error UDPFlow::SetReadDeadline(network::TimePoint at) {
  boost::asio::post(conn_->GetExecutor(), [self = std::static_pointer_cast<UDPFlow>(shared_from_this()), at] {
    self->inbox_.SetReadDeadline(at);
  });
  return {};
}

void UDPFlow::CloseHere() {
  if (inbox_.Closed()) return;
  // Closed before the callback runs, so a nested or repeated close returns early and on_close_ is
  // called once.
  inbox_.Close();
  if (on_close_) on_close_(id_);
}

Error UDPFlow::Close() {
  // The close happens later on the executor, and the captured reference keeps the flow alive until
  // then.
  boost::asio::post(conn_->GetExecutor(),
                    [self = std::static_pointer_cast<UDPFlow>(shared_from_this())] { self->CloseHere(); });
  return {};
}

}  // namespace quorlane::hysteria2
