/*
 * Carries many outbound streams over a few shared sessions. DialContext and ListenPacket each
 * frame a request and pass it to OpenStream, which takes a session from Choose or dials one
 * through OpenSession, then wraps the stream for TCP or UDP use. The session list, the closed and
 * opening flags and the waiter list are shared under mu_, which is released while a dial runs.
 */
#include "core/transport/mux/client.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/timeout.h"
#include "core/common/quote.h"
#include "core/transport/mux/padding.h"
#include "core/transport/mux/stream_conn.h"
#include "core/transport/uot/conn.h"

namespace quorlane::mux {

namespace {

// Bounds the dial alone; the preface write and the brutal exchange come after it.
constexpr auto kOpenTimeout = std::chrono::seconds(5);

}  // namespace

// Needs mu_ held, as it edits sessions_. A null result tells OpenStream to dial, or to wait if a
// dial is already running.
SessionPtr Client::Choose() {
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
  // In brutal mode the first live session takes each stream, whatever its load.
  if (options_.brutal) return sessions_.empty() ? nullptr : sessions_.front();
  SessionPtr chosen;
  size_t fewest = 0;
  for (const auto& s : sessions_) {
    if (!s->CanTakeNewStream()) continue;
    size_t n = s->NumStreams();
    if (!chosen || n < fewest) {
      chosen = s;
      fewest = n;
    }
  }
  if (!chosen) return nullptr;
  // An idle session is reused before any limit is looked at.
  if (fewest == 0) return chosen;
  // With max_connections 4 and min_streams 3, two sessions carrying 3 and 5 streams give fewest 3,
  // so another is dialed; at four sessions the least loaded one is shared instead.
  if (options_.max_connections > 0) {
    if (sessions_.size() < static_cast<size_t>(options_.max_connections) &&
        fewest >= static_cast<size_t>(options_.min_streams))
      return nullptr;
    return chosen;
  }
  // Reached only without a connection limit. With max_streams 8, a session carrying 7 streams is
  // taken and one carrying 8 is not; with no limit set, only idle sessions are reused.
  if (options_.max_streams > 0 && fewest < static_cast<size_t>(options_.max_streams)) return chosen;
  return nullptr;
}

network::Task<Result<SessionPtr>> Client::OpenSession(const Context& ctx) {
  // What the dial writes into the record stays off the stream that asked.
  Context dial_ctx = adapter::OverrideContext(ctx);
  auto dial = dialer_->DialContext(dial_ctx, "tcp", Destination());
  auto dialed = co_await network::Timeout(std::move(dial), kOpenTimeout);
  // The outer result is empty on timeout; the inner one holds the dial's own error.
  if (!dialed) co_return ErrTimeout();
  if (!*dialed) co_return dialed->error();
  network::ConnPtr conn = std::move(**dialed);
  std::array<std::byte, kPrefaceLength> preface;
  PutPreface(preface, {options_.protocol, options_.padding});
  if (Error e = co_await conn->Write(preface)) {
    (void)conn->Close();
    co_return e;
  }
  // Wrapped only after the preface is written, so the preface goes out unpadded.
  if (options_.padding) conn = std::make_shared<PaddingConn>(std::move(conn));
  SessionPtr session = NewSession(std::move(conn), options_.protocol, true);
  session->Start();
  if (options_.brutal) {
    // Runs before the session is returned and listed, so no other stream can use it until the
    // exchange succeeds.
    if (Error e = co_await BrutalExchange(*session)) {
      session->Close();
      co_return e;
    }
  }
  co_return session;
}

network::Task<Error> Client::BrutalExchange(Session& session) {
  std::array<std::byte, kMaxRequestLength> head;
  // The exchange travels as an ordinary TCP stream request to a reserved name with port 0.
  size_t n = PutStreamRequest(head, {StreamNetwork::kTcp, network::Socksaddr::FromFqdn(kBrutalExchangeName, 0)});
  auto opened = session.Open(std::span(head).first(n));
  if (!opened) co_return Wrap("brutal exchange", opened.error());
  auto conn = std::make_shared<ClientStream>(std::move(*opened));
  std::array<std::byte, 8> rate;
  // Big-endian: 1000000 is 0x0F4240, so the last three bytes are 0F 42 40 and the first five are
  // zero.
  for (int i = 0; i < 8; ++i) rate[i] = std::byte(options_.receive_bps >> (56 - 8 * i));
  Error err = co_await conn->Write(rate);
  std::array<std::byte, 8> answer;
  if (!err) {
    auto got = co_await conn->Read(answer);
    if (!got) err = got.error();
  }
  (void)conn->Close();
  if (err) co_return Wrap("brutal exchange", err);
  logger_->Debug("failed to enable TCP Brutal at client: TCP Brutal is only supported on Linux");
  co_return Error{};
}

network::Task<Result<StreamPtr>> Client::OpenStream(const Context& ctx, const StreamRequest& request) {
  std::array<std::byte, kMaxRequestLength> head;
  size_t n = PutStreamRequest(head, request);
  // A length of 1 marks a destination that does not fit the framing; it is refused before any
  // session is chosen or dialed.
  if (n == 1) co_return Error::New("multiplex: destination cannot be framed: " + Escape(request.destination.String()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SessionPtr session;
    std::unique_lock lock(mu_);
    // One session opens at a time, so streams that arrive together share
    // it as the placement rule allows instead of each dialing its own.
    for (;;) {
      if (closed_) co_return ErrClosed();
      session = Choose();
      if (session || !opening_) break;
      Waiter waiter;
      open_waiters_.push_back(&waiter);
      (void)co_await waiter.Wait(lock);  // the loop reads the state again
      // Wait comes back with the lock released, so it is taken again before the shared state is
      // read.
      lock.lock();
    }
    if (!session) {
      opening_ = true;
      // The dial may take seconds; with the lock released, other streams can still use existing
      // sessions, and opening_ keeps them from starting a second dial.
      lock.unlock();
      auto opened = co_await OpenSession(ctx);
      lock.lock();
      opening_ = false;
      // Woken on failure too, so that a waiter can try the next dial. The lock is held until the
      // new session is listed, so waiters find it when they choose again.
      for (Waiter* w : open_waiters_) w->Wake();
      open_waiters_.clear();
      if (!opened) co_return opened.error();
      session = std::move(*opened);
      // Close may have run during the dial, and its Reset could not see this unlisted session.
      if (closed_) {
        session->Close();
        co_return ErrClosed();
      }
      sessions_.push_back(session);
    }
    lock.unlock();
    auto stream = session->Open(std::span(head).first(n));
    if (stream) co_return stream;
    // The chosen session ended or filled up meanwhile: choose again once.
    if (attempt == 1) co_return stream.error();
  }
  co_return ErrClosed();
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx, std::string network,
                                                            network::Socksaddr destination) {
  const bool udp = network::IsUDPNetwork(network);
  if (!udp && !network::IsTCPNetwork(network)) co_return Error::New("unknown network: " + network);
  StreamRequest request{udp ? StreamNetwork::kUdpConnect : StreamNetwork::kTcp, destination};
  auto stream = co_await OpenStream(ctx, request);
  if (!stream) co_return stream.error();
  auto conn = std::make_shared<ClientStream>(std::move(*stream));
  if (!udp) co_return network::ConnPtr(std::move(conn));
  // The flag matches the request kind: true with kUdpConnect for one fixed destination, false with
  // kUdpPacket in ListenPacket.
  auto packets = std::make_shared<uot::Conn>(std::move(conn), true, destination);
  co_return network::ConnPtr(
      std::make_shared<network::BoundPacketStream>(std::move(packets), std::move(destination), uot::kHeadroom));
}

network::Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx, network::Socksaddr destination) {
  StreamRequest request{StreamNetwork::kUdpPacket, destination};
  auto stream = co_await OpenStream(ctx, request);
  if (!stream) co_return stream.error();
  auto conn = std::make_shared<ClientStream>(std::move(*stream));
  co_return network::PacketConnPtr(std::make_shared<uot::Conn>(std::move(conn), false, std::move(destination)));
}

void Client::Reset() {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and closed after it is released. closed_ is untouched, so later
    // streams can dial anew.
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close();
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before Reset, so woken waiters and a dial still running end with ErrClosed.
    closed_ = true;
    for (Waiter* w : open_waiters_) w->Wake();
    open_waiters_.clear();
  }
  Reset();
}

size_t Client::Sessions() {
  std::lock_guard lock(mu_);
  // Ended sessions are dropped first, so they are not counted; a session still being dialed is not
  // listed yet.
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
  return sessions_.size();
}

}  // namespace quorlane::mux
