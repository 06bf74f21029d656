// Drives a VMess chunk connection's reading side over a peer's stream
// built from the input: genuine chunks of input-chosen sizes (an empty one
// ends the stream), raw bytes and flipped bits among them, for every
// security and option the connection takes, as the server (bytes behind
// the request preloaded) or as the client (behind a genuine response
// header). The stream arrives in reads the input sizes, through the
// connection's Read (or, for datagrams, ReadPacket), and part way on
// through the copy's opening transform as both of a copy's threads drive
// it: the reader's produce-then-read steps and the turner's ProduceFrom.
// Whatever comes out must lie within what was given: exactly the genuine
// payloads, in order, up to the end chunk when nothing was tampered with,
// a prefix of them when an AEAD security is (a fuzzer forges no tag), and
// never more bytes than the stream holds.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/common/network/buffer.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/network/task_group.h"
#include "core/protocol/vmess/client_conn.h"
#include "core/protocol/vmess/server_conn.h"
#include "core/protocol/vmess/wire/chunk.h"
#include "tests/fuzz/feed_conn.h"

namespace {

using namespace quorlane;
using namespace quorlane::vmess;

constexpr size_t kChunkFuzzMaxStream = 256 * 1024;
constexpr uint8_t kChunkFuzzSecurities[] = {kSecurityLegacy, kSecurityAes128Gcm, kSecurityChacha20Poly1305,
                                            kSecurityNone, kSecurityZero};

// The fuzzer's choices, one byte at a time; a fixed default once spent.
class ChunkFuzzChoices {
 public:
  explicit ChunkFuzzChoices(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t Next() {
    if (bytes_.empty()) return 0xFF;
    uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  // A length from one byte: 1 to 200 one by one, then in steps up to
  // more than a whole chunk and a read buffer's half.
  size_t Size() {
    uint8_t b = Next();
    return b < 200 ? size_t{1} + b : size_t{b - 199u} * 1500;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// The peer's side of the connection: reads hand out the stream in pieces
// the choices size, as a socket would (an empty read gives nothing, the
// end is EOF). It stands as the plain socket beneath it, so the layer over
// it offers its transform; the copy's steps then take their pieces here.
class ChunkFuzzPeer final : public fuzzing::SinkConn {
 public:
  ChunkFuzzPeer(network::Executor executor, std::span<const std::byte> stream, ChunkFuzzChoices& choices,
                network::TcpConn* socket)
      : SinkConn(executor), stream_(stream), choices_(choices) {
    layer_.kind = network::LayerKind::plain_tcp;
    layer_.socket = socket;
  }
  std::span<const std::byte> Take(size_t max) {
    size_t n = std::min({max, choices_.Size(), stream_.size()});
    auto piece = stream_.first(n);
    stream_ = stream_.subspan(n);
    return piece;
  }
  bool AtEnd() const { return stream_.empty(); }
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (stream_.empty()) co_return ErrEOF();
    auto piece = Take(out.size());
    std::copy(piece.begin(), piece.end(), out.begin());
    co_return piece.size();
  }

 private:
  std::span<const std::byte> stream_;
  ChunkFuzzChoices& choices_;
};

// What the peer meant to send and what the reader made of it.
struct ChunkFuzzRun {
  std::vector<std::byte> expected;  // genuine payloads up to the end chunk
  std::vector<size_t> datagrams;    // their sizes, in order
  bool ends = false;                // an end chunk was sealed
  bool tampered = false;
  bool aead = false;
  bool raw = false;
  size_t stream_size = 0;
  std::vector<std::byte> got;
  size_t datagrams_got = 0;
  bool ended = false;  // the reader reported the stream's end

  void Put(std::span<const std::byte> bytes) {
    got.insert(got.end(), bytes.begin(), bytes.end());
    if (got.size() > stream_size) std::abort();
    bool intact = !tampered || aead;
    if (intact && (got.size() > expected.size() || !std::equal(got.begin(), got.end(), expected.begin())))
      std::abort();
  }
  void PutDatagram(std::span<const std::byte> bytes) {
    if (!tampered && !raw && (datagrams_got >= datagrams.size() || datagrams[datagrams_got] != bytes.size()))
      std::abort();
    ++datagrams_got;
    Put(bytes);
  }
  // The whole stream was offered and the reader stopped: untampered, it
  // handed out every payload, and saw the end exactly when one was sent.
  void Finish() {
    if (tampered) return;
    if (got.size() != expected.size()) std::abort();
    if (!raw && ended != ends) std::abort();
  }
};

std::vector<std::byte> ChunkFuzzPayload(size_t from, size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(static_cast<uint8_t>((from + i) * 131 + 7));
  return out;
}

// Builds the peer's stream from the ops in `in`: three bytes each, the
// first choosing a genuine chunk, raw bytes or a flipped bit.
void ChunkFuzzBuild(ChunkSealer& sealer, std::span<const uint8_t> in, std::vector<std::byte>& stream,
                    ChunkFuzzRun& run) {
  std::vector<std::byte> room;
  while (in.size() >= 3 && stream.size() < kChunkFuzzMaxStream) {
    uint8_t op = in[0] % 3;
    size_t value = in[1] | size_t{in[2]} << 8;
    in = in.subspan(3);
    if (op == 0) {
      // Up to the longest payload a peer's 16-bit length field allows.
      size_t n = value % (0xFFFF - sealer.Overhead() - kMaxPadding - 4);
      if (run.raw && n == 0) continue;
      auto payload = ChunkFuzzPayload(run.expected.size(), n);
      if (run.raw) {
        // No chunks: the payload is the stream.
        stream.insert(stream.end(), payload.begin(), payload.end());
        run.expected.insert(run.expected.end(), payload.begin(), payload.end());
        continue;
      }
      room.assign(sealer.PayloadOffset() + n + kMaxChunkSuffix, std::byte{0});
      std::copy(payload.begin(), payload.end(), room.begin() + static_cast<std::ptrdiff_t>(sealer.PayloadOffset()));
      size_t sealed = sealer.Seal(room, n);
      stream.insert(stream.end(), room.begin(), room.begin() + sealed);
      if (run.ends) continue;
      if (n == 0) {
        run.ends = true;
        continue;
      }
      run.expected.insert(run.expected.end(), payload.begin(), payload.end());
      run.datagrams.push_back(n);
    } else if (op == 1) {
      size_t n = std::min<size_t>(value % 64, in.size());
      auto raw = std::as_bytes(in.first(n));
      stream.insert(stream.end(), raw.begin(), raw.end());
      in = in.subspan(n);
      if (run.raw && !run.ends) {
        run.expected.insert(run.expected.end(), raw.begin(), raw.end());
      } else if (n > 0) {
        run.tampered = true;
      }
    } else if (!stream.empty()) {
      stream[stream.size() - 1 - (value >> 3) % stream.size()] ^= std::byte(1u << (value & 7));
      run.tampered = true;
    }
  }
}

// The copy's opening transform, as its reader and its turner drive it
// until the stream ends, fails or runs out. The reader takes over only
// once the turner has used up its piece, as a copy turns alone only when
// every stage is idle.
void ChunkFuzzCopy(network::StreamTransform& opener, ChunkFuzzPeer& peer, ChunkFuzzChoices& choices,
                   ChunkFuzzRun& run) {
  std::vector<std::byte> out;
  std::vector<std::byte> raw;  // the turner's piece
  size_t raw_used = 0;
  for (;;) {
    if (opener.Ended()) {
      run.ended = true;
      return run.Finish();
    }
    const bool turner = raw_used < raw.size() || (choices.Next() & 1);
    out.resize(choices.Size());
    if (!turner) {
      // The reader: what the transform holds goes out before it reads.
      auto produced = opener.Produce(out);
      if (!produced) return run.Finish();
      if (produced->bytes > out.size() || produced->plain != produced->bytes) std::abort();
      run.Put(std::span(out).first(produced->bytes));
      if (produced->bytes > 0 || opener.Ended()) continue;
      auto space = opener.InputSpace();
      if (space.empty()) std::abort();  // a read of nothing would look like the end
      if (peer.AtEnd()) return run.Finish();
      auto piece = peer.Take(space.size());
      std::copy(piece.begin(), piece.end(), space.begin());
      opener.Commit(piece.size());
      continue;
    }
    // The turner: fills one output slot, behind what it put there
    // already, from the piece the reader published.
    if (raw_used == raw.size() && !peer.AtEnd()) {
      auto piece = peer.Take(SIZE_MAX);
      raw.assign(piece.begin(), piece.end());
      raw_used = 0;
    }
    size_t at = std::min<size_t>(choices.Next() % 4 * 1000, out.size());
    for (;;) {
      size_t used = 0;
      auto produced = opener.ProduceFrom(std::span(raw).subspan(raw_used), out, at, used);
      if (used > raw.size() - raw_used) std::abort();
      raw_used += used;
      if (!produced) return run.Finish();
      if (produced->bytes > out.size() - at || produced->plain != produced->bytes) std::abort();
      run.Put(std::span(out).subspan(at, produced->bytes));
      at += produced->bytes;
      if (produced->bytes == 0 && used == 0) break;
    }
    // Nothing more came out with room left and nothing more to read.
    if (at < out.size() && raw_used == raw.size() && peer.AtEnd() && !opener.Ended()) return run.Finish();
  }
}

// Whether the connection read its peer's end chunk: its copy transform
// says so once everything before it was handed out.
bool ChunkFuzzEnded(ChunkConn& conn) {
  network::TcpConn* socket = nullptr;
  auto* opener = conn.ReadTransform(socket);
  return opener && opener->Ended();
}

network::Task<void> ChunkFuzzDrive(std::shared_ptr<ChunkConn> conn, ChunkFuzzPeer& peer, ChunkFuzzChoices& choices,
                                   ChunkFuzzRun& run, bool packets) {
  if (packets) {
    ChunkPacketConn datagrams(conn, network::Socksaddr{});
    for (;;) {
      auto buffer = network::Buffer::Get(0x10000);
      auto from = co_await datagrams.ReadPacket(buffer);
      if (!from) {
        run.ended = ChunkFuzzEnded(*conn);
        co_return run.Finish();
      }
      run.PutDatagram(buffer.Bytes());
    }
  }
  std::vector<std::byte> out;
  for (;;) {
    uint8_t step = choices.Next();
    if (step % 4 == 0) {
      network::TcpConn* socket = nullptr;
      if (auto* opener = conn->ReadTransform(socket)) {
        if (!socket) std::abort();
        co_return ChunkFuzzCopy(*opener, peer, choices, run);
      }
    }
    out.resize(choices.Size());
    auto n = co_await conn->Read(out);
    if (!n) {
      run.ended = ChunkFuzzEnded(*conn);
      co_return run.Finish();
    }
    if (*n == 0 || *n > out.size()) std::abort();
    run.Put(std::span(out).first(*n));
  }
}

network::TcpConn* ChunkFuzzSocket() {
  static auto* io = new boost::asio::io_context;
  static auto socket = [] {
    boost::asio::ip::tcp::socket s(*io);
    s.open(boost::asio::ip::tcp::v4());
    return network::TcpConn::Make(std::move(s), network::Socksaddr{}, network::Socksaddr{});
  }();
  return socket.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t security = kChunkFuzzSecurities[data[0] % 5];
  const bool packets = data[0] & 0x08;
  const bool client = data[0] & 0x10;
  const bool aead_header = !(data[0] & 0x20);
  const uint8_t options =
      data[1] & (kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding | kOptionAuthenticatedLength);
  const size_t drive = std::min<size_t>(data[3], size - 4);
  ChunkFuzzChoices choices(std::span(data + 4, drive));
  auto ops = std::span(data + 4 + drive, size - 4 - drive);

  RequestHeader header;
  header.security = security;
  header.options = options;
  header.response_auth = 0x5A;
  header.command = packets ? kCommandUdp : kCommandTcp;
  for (size_t i = 0; i < header.body_key.size(); ++i) {
    header.body_key[i] = std::byte(static_cast<uint8_t>(i * 7 + 1));
    header.body_iv[i] = std::byte(static_cast<uint8_t>(i * 13 + 3));
  }
  const Transfer transfer = packets ? Transfer::kPacket : Transfer::kStream;
  // The peer seals what this side opens: the client's request chunks, or
  // the server's response header and chunks.
  ChunkParams params = client ? ResponseChunkParams(header, aead_header, transfer) : RequestChunkParams(header, transfer);
  auto sealer = ChunkSealer::New(params);
  if (!sealer) return 0;

  ChunkFuzzRun run;
  run.raw = sealer->Raw();
  run.aead = (security == kSecurityAes128Gcm || security == kSecurityChacha20Poly1305) && !run.raw;
  std::vector<std::byte> stream;
  if (client) {
    stream.resize(kAeadResponseHeader);
    stream.resize(SealResponse(header, aead_header, stream));
  }
  ChunkFuzzBuild(*sealer, ops, stream, run);
  if (run.raw && packets) return 0;  // datagrams always take chunks
  run.stream_size = stream.size();

  boost::asio::io_context io;
  std::span<const std::byte> wire(stream);
  std::shared_ptr<ChunkConn> conn;
  if (client) {
    ClientKeys keys;
    if (!aead_header) keys.alter_ids.push_back(Uuid{std::byte{9}});
    auto peer = std::make_shared<ChunkFuzzPeer>(io.get_executor(), wire, choices, ChunkFuzzSocket());
    conn = std::make_shared<ClientConn>(peer, keys, header, 1700000000, transfer);
    network::SpawnConnectionTask(io.get_executor(), ChunkFuzzDrive(conn, *peer, choices, run, packets));
    io.run();
    return 0;
  }
  // Bytes that came in with the request header.
  size_t preload = std::min<size_t>(size_t{data[2]} * data[2] * 4, wire.size());
  auto peer = std::make_shared<ChunkFuzzPeer>(io.get_executor(), wire.subspan(preload), choices, ChunkFuzzSocket());
  Request request;
  request.header = header;
  auto server = ServerConn::New(peer, request, wire.first(preload), transfer);
  if (!server) std::abort();  // the sealer opened with these parameters
  conn = *server;
  network::SpawnConnectionTask(io.get_executor(), ChunkFuzzDrive(conn, *peer, choices, run, packets));
  io.run();
  return 0;
}
