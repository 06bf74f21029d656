/*
 * Tries sniffers in list order and joins their errors when none succeeds. PeekStream repeats such
 * a pass after each read, giving every sniffer a new reader from the first byte, until one
 * succeeds, the joined error no longer asks for data, or reading fails. PeekPacket makes a single
 * pass.
 */
#include "core/common/sniff/peek.h"

#include <vector>

#include "core/common/sniff/errors.h"
#include "core/common/sniff/rereads.h"

namespace quorlane::sniff {
namespace {

const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

// Runs the sniffers of one pass over the same bytes; empty on success.
Error RunStreamSniffers(const Context& ctx, Findings& found, std::span<const Bytes> chunks,
                        std::span<const StreamSniffer> sniffers) {
  std::vector<Error> failures;
  for (StreamSniffer sniffer : sniffers) {
    Error err = sniffer(ctx, found, StreamReader(chunks));
    if (!err) return {};
    failures.push_back(std::move(err));
  }
  return JoinSniffErrors(std::move(failures));
}

}  // namespace

network::Task<Error> PeekStream(const Context& ctx, Findings& found, network::Conn& conn,
                                std::span<const network::Buffer> held, network::Buffer& buffer,
                                std::chrono::nanoseconds timeout, std::span<const StreamSniffer> sniffers) {
  if (timeout.count() == 0) timeout = kDefaultSniffTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The reader's view: every held buffer, then the one being filled.
  std::vector<Bytes> chunks;
  chunks.reserve(held.size() + 1);
  for (const auto& b : held)
    if (!b.IsEmpty()) chunks.push_back(b.Bytes());
  // This empty last entry is the slot for `buffer`; it is refreshed after each read because the
  // data has grown.
  chunks.emplace_back();
  Error last;
  for (bool first = true;; first = false) {
    // Set again each round because it is cleared after every read, which keeps the sniff's time
    // limit off later reads of the connection.
    if (Error err = conn.SetReadDeadline(deadline)) co_return Wrap("set read deadline", err);
    // Starting from an error makes a full buffer leave through the same exit as a failed read.
    Result<size_t> read = ErrShortBuffer();
    if (!buffer.FreeSpace().empty()) read = co_await conn.Read(buffer.FreeSpace());
    (void)conn.SetReadDeadline(network::kNoDeadline);
    // After the first round `last` holds the previous pass's need-more-data error, which is
    // returned in place of the read error.
    if (!read.ok()) co_return first ? Wrap("read payload", read.error()) : last;
    buffer.Extend(*read);
    chunks.back() = buffer.Bytes();
    last = RunStreamSniffers(ctx, found, chunks, sniffers);
    if (!last || !IsNeedMoreData(last)) co_return last;
    CountStreamSniffReread();
  }
}

Error PeekPacket(const Context& ctx, Findings& found, Bytes packet, std::span<const PacketSniffer> sniffers) {
  std::vector<Error> failures;
  for (PacketSniffer sniffer : sniffers) {
    Error err = sniffer(ctx, found, packet);
    if (!err) return {};
    failures.push_back(std::move(err));
  }
  return JoinSniffErrors(std::move(failures));
}

}  // namespace quorlane::sniff
