/*
 * Moves the UDP packets of one association between a QUIC connection and the packet connection's
 * reader and writer. Deliver passes whole packets straight to the inbox and fragments through the
 * Reassembler first; ReadPacket takes them out again. WritePacket numbers each packet and sends it
 * as datagrams or on a stream of its own, as the mode says. The shared state has no lock: reads,
 * writes, deadlines and Close move to the connection's executor, and Deliver and CloseHere must be
 * called on it.
 */
#include "core/protocol/tuic/wire/udp.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "core/transport/quic/on_executor.h"

namespace quorlane::tuic {

using network::Task;

// With 1200-byte datagrams, a 20-byte first header and 11-byte later ones, 3000 bytes put 1180 in
// the first and leave 1820, which at 1189 apiece rounds up to two more: 3 in all. The early
// returns also keep the unsigned subtractions from wrapping. An empty payload still takes one
// command.
size_t FragmentCount(size_t payload_size, size_t first_header, size_t next_header, size_t max_datagram) {
  if (max_datagram <= first_header) return 0;
  size_t first_room = max_datagram - first_header;
  if (payload_size <= first_room) return 1;
  if (max_datagram <= next_header) return 0;
  size_t room = max_datagram - next_header;
  size_t count = 1 + (payload_size - first_room + room - 1) / room;
  return count > 255 ? 0 : count;
}

const std::vector<std::byte>* Reassembler::Feed(const Command& c, std::span<const std::byte> payload,
                                                network::Socksaddr& from) {
  // An unfragmented packet touches no slot, so it cannot evict one that is half assembled.
  if (c.frag_total <= 1) {
    whole_.assign(payload.begin(), payload.end());
    from = c.address;
    return from.IsValid() ? &whole_ : nullptr;
  }
  Slot* slot = nullptr;
  for (auto& s : slots_)
    if (s.used && s.packet_id == c.packet_id) slot = &s;
  if (slot && slot->total != c.frag_total) {
    slot->used = false;  // the numbers changed under the same ID: start over
    slot = nullptr;
  }
  if (!slot) {
    slot = &slots_[0];
    for (auto& s : slots_) {
      if (!s.used) {
        slot = &s;
        break;
      }
      if (s.age < slot->age) slot = &s;
    }
    slot->used = true;
    slot->packet_id = c.packet_id;
    slot->total = c.frag_total;
    slot->received = 0;
    slot->bytes = 0;
    slot->from = {};
    slot->parts.resize(c.frag_total);
    for (auto& p : slot->parts) p.clear();
    slot->have.assign(c.frag_total, false);
  }
  // The age is renewed by each fragment, repeats included, so the slot evicted is the one longest
  // without a fragment, not the one opened first.
  slot->age = ++clock_;
  // A repeated fragment counts once.
  if (slot->have[c.frag_id]) return nullptr;
  if (slot->bytes + payload.size() > kMaxPacketSize) {
    slot->used = false;
    return nullptr;
  }
  slot->have[c.frag_id] = true;
  slot->parts[c.frag_id].assign(payload.begin(), payload.end());
  // Only fragment 0 supplies the address, and it may arrive last, so a missing address is noticed
  // once the packet is complete.
  if (c.frag_id == 0) slot->from = c.address;
  slot->bytes += payload.size();
  if (++slot->received < slot->total) return nullptr;
  slot->used = false;
  if (!slot->from.IsValid()) return nullptr;
  whole_.clear();
  whole_.reserve(slot->bytes);
  // Parts are joined by fragment number, so arrival as 2, 0, 1 still yields 0, 1, 2. Freeing the
  // slot only cleared its flag; the parts are intact.
  for (auto& p : slot->parts) whole_.insert(whole_.end(), p.begin(), p.end());
  from = slot->from;
  return &whole_;
}

Association::Association(quic::ConnectionPtr conn, uint16_t assoc_id, RelayMode mode,
                         std::function<void(uint16_t)> on_close, std::chrono::nanoseconds idle)
    : conn_(std::move(conn)),
      id_(assoc_id),
      mode_(mode),
      on_close_(std::move(on_close)),
      inbox_(kAssociationQueue, idle) {}

Association::~Association() = default;

void Association::Deliver(const Command& c, std::span<const std::byte> payload) {
  if (inbox_.Closed()) return;
  if (c.frag_total <= 1) {
    // The common case: one fragment, copied once into the inbox.
    if (c.address.IsValid()) inbox_.Push(payload, c.address);
    return;
  }
  network::Socksaddr from;
  if (const auto* whole = reassembler_.Feed(c, payload, from)) inbox_.Push(*whole, std::move(from));
}

Task<Result<network::Socksaddr>> Association::ReadPacket(network::Buffer& buffer) {
  auto self = shared_from_this();
  co_return co_await quic::On(conn_->GetExecutor(), ReadHere(buffer));
}

Task<Result<network::Socksaddr>> Association::ReadHere(network::Buffer& buffer) {
  auto self = shared_from_this();
  auto from = co_await inbox_.Read(buffer, *conn_);
  // An inbox that ended through idleness is closed here too, so that on_close_ runs without anyone
  // calling Close.
  if (inbox_.IdleExpired()) CloseHere();
  co_return from;
}

Task<Error> Association::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  auto self = shared_from_this();
  auto here = co_await boost::asio::this_coro::executor;
  // On the connection's executor the payload is sent from where it lies.
  if (here == conn_->GetExecutor()) co_return co_await WriteHere(buffer.Bytes(), destination);
  // From another executor the payload is copied; the copy and a reference to the association are
  // parameters of the coroutine and live in its frame until the write is done.
  network::Buffer copy = network::Buffer::Copy(buffer.Bytes());
  co_return co_await quic::On(conn_->GetExecutor(), [](std::shared_ptr<Association> a, network::Buffer p,
                                                        network::Socksaddr address) -> Task<Error> {
    co_return co_await a->WriteHere(p.Bytes(), std::move(address));
  }(std::static_pointer_cast<Association>(self), std::move(copy), destination));
}

Task<Error> Association::WriteHere(std::span<const std::byte> payload, network::Socksaddr address) {
  if (inbox_.Closed()) co_return ErrClosed();
  if (!address.IsValid() || AddressSize(address) == 0) co_return Error::New("bad packet address");
  // The limit also keeps the length within the 16-bit size field that WriteStream fills.
  if (payload.size() > kMaxPacketSize) co_return Error::New("datagram too large to send");
  inbox_.Touch();
  if (mode_ == RelayMode::kQuic) co_return co_await WriteStream(payload, address);
  co_return co_await WriteNative(payload, address);
}

Task<Error> Association::WriteNative(std::span<const std::byte> payload, const network::Socksaddr& address) {
  Command c;
  c.type = CommandType::kPacket;
  c.assoc_id = id_;
  c.packet_id = next_packet_++;
  size_t first_header = kPacketFixedSize + AddressSize(address);
  // Later fragments carry no address, which is counted as one byte of header.
  size_t next_header = kPacketFixedSize + 1;
  size_t max = conn_->MaxDatagramSize();
  size_t count = FragmentCount(payload.size(), first_header, next_header, max);
  if (count == 0) co_return Error::New("datagram too large to send");
  c.frag_total = static_cast<uint8_t>(count);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t header = i == 0 ? first_header : next_header;
    // Each fragment but the last is filled completely: 1180, 1189 and 631 bytes in the example at
    // FragmentCount.
    size_t len = std::min(max - header, payload.size() - offset);
    c.frag_id = static_cast<uint8_t>(i);
    c.size = static_cast<uint16_t>(len);
    c.address = i == 0 ? address : network::Socksaddr();
    scratch_.resize(header + len);
    PutCommand(scratch_, c);
    if (len) std::memcpy(scratch_.data() + header, payload.data() + offset, len);
    offset += len;
    if (Error err = co_await conn_->SendDatagram(scratch_)) co_return err;
  }
  co_return Error{};
}

Task<Error> Association::WriteStream(std::span<const std::byte> payload, const network::Socksaddr& address) {
  Command c;
  c.type = CommandType::kPacket;
  c.assoc_id = id_;
  c.packet_id = next_packet_++;
  c.size = static_cast<uint16_t>(payload.size());
  c.address = address;
  size_t header = CommandSize(c);
  scratch_.resize(header + payload.size());
  PutCommand(scratch_, c);
  if (!payload.empty()) std::memcpy(scratch_.data() + header, payload.data(), payload.size());
  auto stream = co_await conn_->OpenUniStream(Context::Background());
  if (!stream) co_return stream.error();
  Error err = co_await (*stream)->Write(scratch_);
  (void)(*stream)->Close();
  co_return err;
}

Error Association::SetReadDeadline(network::TimePoint at) {
  boost::asio::post(conn_->GetExecutor(), [self = std::static_pointer_cast<Association>(shared_from_this()), at] {
    self->inbox_.SetReadDeadline(at);
  });
  return {};
}

// Closing the inbox first makes a second call, even one from within on_close_, return at once, so
// the callback runs at most once.
void Association::CloseHere() {
  if (inbox_.Closed()) return;
  inbox_.Close();
  if (on_close_) on_close_(id_);
}

// Only posts the closing, so it can return before on_close_ has run; the captured pointer keeps
// the association alive until then.
Error Association::Close() {
  boost::asio::post(conn_->GetExecutor(),
                    [self = std::static_pointer_cast<Association>(shared_from_this())] { self->CloseHere(); });
  return {};
}

}  // namespace quorlane::tuic
