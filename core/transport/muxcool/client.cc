/*
 * Speaks the client side of the frame format for a single sub-connection, as a byte stream or as
 * datagrams. Both classes read through MuxcoolNextOwnFrame, which returns a frame's head with its
 * data still in the stream, so that data must be read or skipped in full before the next head. On
 * the way out, opened_ selects a New frame until one write has succeeded and Keep frames after
 * that. NeedHandshakeForWrite reports the same flag.
 */
#include "core/transport/muxcool/client.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/common/blake3/blake3.h"
#include "core/transport/muxcool/reader.h"

namespace quorlane::muxcool {
namespace {

// Stream data one frame carries.
constexpr size_t kClientChunk = 16 * 1024;

// Frames a read skips before it gives up on finding data of ours.
network::Task<Result<FrameHead>> MuxcoolNextOwnFrame(network::BufferedConn& conn) {
  // Runs with no limit on the count until a frame of ID 0 other than a keep-alive comes or the
  // stream fails. The data of a dropped frame has to be skipped, or its bytes would be taken for
  // the next metadata length.
  for (;;) {
    auto head = co_await ReadFrameHead(conn);
    if (!head) co_return head.error();
    bool ours = head->meta.id == 0 && head->meta.status != Status::kKeepAlive;
    if (ours) co_return head;
    if (Error err = co_await SkipData(conn, head->data_length)) co_return err;
  }
}

}  // namespace

StreamClient::StreamClient(network::ConnPtr conn, network::Socksaddr target)
    : WrapperConn(conn), reader_(network::BufferedConn::From(std::move(conn))), target_(std::move(target)) {
  layer_.reads_through = false;
  layer_.writes_through = false;
  layer_.early = this;
}

network::Task<Error> StreamClient::WaitReadable() {
  // Inside a frame this returns at once. Otherwise the readable bytes may be just a header or a
  // frame that gets dropped, and Read can still wait.
  if (left_ > 0) co_return Error{};
  co_return co_await reader_->WaitReadable();
}

network::Task<Result<size_t>> StreamClient::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  while (left_ == 0) {
    if (ended_) co_return ErrEOF();
    auto head = co_await MuxcoolNextOwnFrame(*reader_);
    if (!head) co_return head.error();
    left_ = head->data_length;
    if (head->meta.status == Status::kEnd) {
      // Its data, if any, is the last.
      ended_ = true;
      if (head->meta.option & kOptionError) co_return network::ErrConnReset();
    }
  }
  // Capped at left_ so that the read never runs into the next header: taking 4096 bytes of a
  // 5000-byte frame leaves 904 for later calls.
  auto n = co_await reader_->Read(out.first(std::min(out.size(), left_)));
  if (!n) co_return n.error();
  left_ -= *n;
  co_return *n;
}

network::Task<Error> StreamClient::Write(std::span<const std::byte> data) {
  boost::asio::const_buffer one(data.data(), data.size());
  co_return co_await WriteBuffers(std::span(&one, 1));
}

network::Task<Error> StreamClient::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  std::array<std::byte, kMaxFrameHeader> header;
  Metadata meta;
  meta.network = Network::kTCP;
  auto send = [&](std::span<const std::byte> chunk) -> network::Task<Error> {
    bool first = !opened_.load(std::memory_order_relaxed);
    meta.status = first ? Status::kNew : Status::kKeep;
    meta.target = first ? target_ : network::Socksaddr();
    meta.option = chunk.empty() ? 0 : kOptionData;
    size_t n = PutFrameHeader(header.data(), meta, chunk.size());
    if (n == 0) co_return Error::New("address too long");
    std::array<boost::asio::const_buffer, 2> out{boost::asio::const_buffer(header.data(), n),
                                                 boost::asio::const_buffer(chunk.data(), chunk.size())};
    Error err = co_await upstream_->WriteBuffers(std::span(out).first(chunk.empty() ? 1 : 2));
    // Set only after success, so a failed opening write leaves the next one to send New with the
    // target again.
    if (!err) opened_.store(true, std::memory_order_release);
    co_return err;
  };
  bool any = false;
  for (const auto& buffer : data) {
    std::span<const std::byte> rest(static_cast<const std::byte*>(buffer.data()), buffer.size());
    while (!rest.empty()) {
      // Each buffer is cut on its own: one of 40 KiB on a fresh connection goes out as a New frame
      // of 16 KiB and Keep frames of 16 and 8 KiB.
      auto chunk = rest.first(std::min(rest.size(), kClientChunk));
      if (Error err = co_await send(chunk)) co_return err;
      rest = rest.subspan(chunk.size());
      any = true;
    }
  }
  // An empty write opens the sub-connection alone.
  if (!any && !opened_.load(std::memory_order_relaxed)) co_return co_await send({});
  co_return Error{};
}

std::optional<GlobalId> GlobalIdOf(const network::Socksaddr& source) {
  if (!source.IsValid()) return std::nullopt;
  static const std::array<std::byte, 32> key = [] {
    std::array<std::byte, 32> k{};
    RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size()));
    return k;
  }();
  std::string text = source.String();
  std::vector<std::byte> input(key.begin(), key.end());
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  // The key comes first, then the text: 32 bytes and a 13-character address make a 45-byte input,
  // and the first 8 bytes of its digest become the ID.
  input.insert(input.end(), bytes, bytes + text.size());
  auto digest = blake3::Hash(input);
  GlobalId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

XudpClient::XudpClient(network::ConnPtr conn, network::Socksaddr destination, std::optional<GlobalId> global_id)
    : conn_(network::BufferedConn::From(std::move(conn))),
      destination_(std::move(destination)),
      global_id_(global_id) {
  layer_.early = this;
}

network::Task<Result<network::Socksaddr>> XudpClient::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    auto head = co_await MuxcoolNextOwnFrame(*conn_);
    if (!head) co_return head.error();
    if (head->meta.status == Status::kEnd) co_return ErrEOF();
    auto space = buffer.FreeSpace();
    // An empty frame has no data to skip, and it is not reported as an empty datagram.
    if (head->data_length == 0) continue;
    if (head->data_length > space.size()) {
      // Larger than the reader can take: dropped, as a socket would.
      if (Error err = co_await SkipData(*conn_, head->data_length)) co_return err;
      continue;
    }
    if (Error err = co_await conn_->ReadFull(space.first(head->data_length))) co_return err;
    buffer.Extend(head->data_length);
    co_return head->meta.target.IsValid() ? head->meta.target : destination_;
  }
}

network::Task<Error> XudpClient::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  auto data = buffer.Bytes();
  // The data length field has two bytes, so 65535 is the most a frame can state, and a datagram is
  // not split over several frames.
  if (data.size() > kMaxFrameData) co_return Error::New("datagram too large");
  bool first = !opened_.load(std::memory_order_relaxed);
  Metadata meta;
  meta.status = first ? Status::kNew : Status::kKeep;
  meta.option = kOptionData;
  meta.network = Network::kUDP;
  // Set for each datagram, since Keep frames carry a target here too; the global ID goes out with
  // New alone.
  meta.target = destination.IsValid() ? destination : destination_;
  if (first) meta.global_id = global_id_;
  std::array<std::byte, kMaxFrameHeader> header;
  size_t n = PutFrameHeader(header.data(), meta, data.size());
  if (n == 0) co_return Error::New("address too long");
  std::array<boost::asio::const_buffer, 2> out{boost::asio::const_buffer(header.data(), n),
                                               boost::asio::const_buffer(data.data(), data.size())};
  Error err = co_await conn_->WriteBuffers(out);
  if (!err) opened_.store(true, std::memory_order_release);
  co_return err;
}

}  // namespace quorlane::muxcool
