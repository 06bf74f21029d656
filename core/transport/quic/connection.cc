/*
 * Runs QUIC connections and their streams over ngtcp2 and GnuTLS, keeping the protocol state on
 * one executor, to which stream calls hop before touching it. Incoming packets enter at OnPacket,
 * which feeds the library, whose callbacks fill stream buffers and wake readers. Written bytes are
 * queued on a stream, MarkSendable lists it, and ScheduleFlush wakes WriteLoop, which builds
 * packets with WriteOne, sends them in runs and then arms the expiry timer. Sent blocks stay
 * queued until acknowledged because the library keeps pointers into them. A connection ends in
 * Finish, which records the error, wakes the waiters and lets go of the streams.
 */
#include "core/transport/quic/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>

#include "core/common/network/errors.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::quic {

namespace asio = boost::asio;
using network::Buffer;
using network::Socksaddr;
using network::Task;

// Nanoseconds of the steady clock. ArmTimer turns library expiries back into time points of this
// same clock, so both must keep using it.
uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// Packets we write: a small pooled block leaves headroom for lower layers.
constexpr size_t kMaxPacket = 1452;
// Expiries closer than this are polled, not timed.
constexpr uint64_t kPollWindow = 200'000;

// Connection IDs are binary and may contain zero bytes, so the length is passed along rather than
// found.
std::string CidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// Writes the address in the form the library compares paths by. Clearing the whole storage first
// and unmapping IPv4-in-IPv6 gives one peer the same bytes each time.
void ToSockaddr(const Socksaddr& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (a.IsIP()) {
    auto ep = a.Unmap().UdpEndpoint();
    std::memcpy(&out, ep.data(), ep.size());
    len = static_cast<socklen_t>(ep.size());
    return;
  }
  // A name (a detour's packet connection may speak in names): a stable
  // stand-in address, so the library sees one unchanging path.
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(a.Port());
  len = sizeof(sockaddr_in);
}

}  // namespace

// ---------------------------------------------------------------- Stream

Stream::Stream(ConnectionPtr conn, int64_t id) : conn_(std::move(conn)), id_(id) {}
Stream::~Stream() = default;

network::Executor Stream::GetExecutor() const { return conn_->ex_; }
Socksaddr Stream::LocalAddr() const { return conn_->LocalAddr(); }
Socksaddr Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

// Returns before the deadline is in place. The notification wakes a waiting Read, whose loop then
// waits again with the new deadline or finds it passed.
Error Stream::SetReadDeadline(network::TimePoint at) {
  asio::post(conn_->ex_, [self = std::static_pointer_cast<Stream>(shared_from_this()), at] {
    self->read_deadline_ = at;
    self->readable_.Notify();
  });
  return {};
}
// Works as for reading: a Write waiting for room is woken to look at the new deadline.
Error Stream::SetWriteDeadline(network::TimePoint at) {
  asio::post(conn_->ex_, [self = std::static_pointer_cast<Stream>(shared_from_this()), at] {
    self->write_deadline_ = at;
    self->writable_.Notify();
  });
  return {};
}

Task<Result<size_t>> Stream::Read(std::span<std::byte> out) { return On(conn_->ex_, ReadHere(out)); }

// Delivers buffered bytes before looking at errors, the end of data or the deadline, so what
// arrived before a close is still readable. It returns as soon as it has something and does not
// wait to fill `out`.
Task<Result<size_t>> Stream::ReadHere(std::span<std::byte> out) {
  auto self = shared_from_this();
  for (;;) {
    if (!recv_.empty()) {
      size_t n = 0;
      while (n < out.size() && !recv_.empty()) {
        Buffer& b = recv_.front();
        size_t k = std::min(out.size() - n, b.Len());
        std::memcpy(out.data() + n, b.Data(), k);
        b.Advance(k);
        n += k;
        if (b.IsEmpty()) recv_.pop_front();
      }
      // Flow-control credit is given on reading, not on arrival, so a slow reader holds the peer
      // back.
      conn_->Consumed(*this, n);
      co_return n;
    }
    // Reached only with nothing buffered. The stream's own outcome comes before the connection's,
    // so a stream that had finished reports its end even after the connection is gone.
    if (recv_err_) co_return recv_err_;
    if (recv_fin_) co_return ErrEOF();
    if (read_stopped_) co_return ErrClosed();
    if (!conn_->IsAlive()) co_return conn_->Err();
    if (read_deadline_ != network::kNoDeadline && std::chrono::steady_clock::now() >= read_deadline_)
      co_return ErrTimeout();
    co_await readable_.Wait(read_deadline_);
  }
}

Task<Error> Stream::Write(std::span<const std::byte> data) { return On(conn_->ex_, WriteHere(data)); }

// Copies the data into the stream's blocks and returns once all of it is queued, not once it is
// sent or acknowledged. On an error or time-out part of the data may already be queued.
Task<Error> Stream::WriteHere(std::span<const std::byte> data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (send_err_) co_return send_err_;
    if (fin_wanted_) co_return ErrClosed();
    if (!conn_->IsAlive()) co_return conn_->Err();
    // A full buffer waits here. The loop checks everything again after a wake-up, since it may
    // come from an ACK, a new deadline, a reset or the connection's end.
    if (Unacked() >= conn_->config_.stream_send_buffer) {
      if (write_deadline_ != network::kNoDeadline && std::chrono::steady_clock::now() >= write_deadline_)
        co_return ErrTimeout();
      co_await writable_.Wait(write_deadline_);
      continue;
    }
    // Fill the last block first, then new pooled blocks.
    size_t room = conn_->config_.stream_send_buffer - Unacked();
    // With the default limit of 1048576 bytes and 1000000 unacknowledged, room is 48576; the rest
    // of the data waits for the next round.
    while (!data.empty() && room > 0) {
      // Appending to the last block leaves its earlier bytes where they are, which matters because
      // the library may still point at them.
      if (send_.empty() || send_.back().FreeSpace().empty()) send_.push_back(Buffer::Get(network::kStreamBufferSize));
      auto space = send_.back().FreeSpace();
      size_t k = std::min({space.size(), data.size(), room});
      std::memcpy(space.data(), data.data(), k);
      send_.back().Extend(k);
      data = data.subspan(k);
      queued_ += k;
      room -= k;
    }
    // Marked after every filling, so the writer can drain the buffer while this call waits for
    // room.
    conn_->MarkSendable(*this);
  }
  co_return Error{};
}

// Bytes already queued still go out; the FIN follows the last of them. Later writes fail because
// `fin_wanted_` is set, and a second call does nothing.
Error Stream::CloseWrite() {
  asio::post(conn_->ex_, [self = std::static_pointer_cast<Stream>(shared_from_this())] {
    if (self->fin_wanted_ || self->closed_) return;
    self->fin_wanted_ = true;
    self->conn_->MarkSendable(*self);
  });
  return {};
}

// Ends both directions gently: queued data and a FIN are still sent, while reading is cancelled.
Error Stream::Close() {
  asio::post(conn_->ex_, [self = std::static_pointer_cast<Stream>(shared_from_this())] {
    if (self->closed_) return;
    if (!self->fin_wanted_) {
      self->fin_wanted_ = true;
      self->conn_->MarkSendable(*self);
    }
    // A peer that already finished or reset its side needs no request to stop.
    if (!self->recv_fin_ && !self->recv_err_ && !self->read_stopped_) self->CancelRead(0);
  });
  return {};
}

// Abandons the sending side at once: the library resets the stream with `code`, and unsent bytes
// are not delivered. Writers see the error set here.
void Stream::CancelWrite(uint64_t code) {
  asio::post(conn_->ex_, [self = std::static_pointer_cast<Stream>(shared_from_this()), code] {
    if (self->closed_ || !self->conn_->IsAlive()) return;
    (void)ngtcp2_conn_shutdown_stream_write(self->conn_->conn_, self->id_, code);
    // The blocks stay until the stream closes: the library may still
    // point into them.
    self->send_err_ = StreamError(code, false);
    self->writable_.Notify();
    self->conn_->ScheduleFlush();
  });
}

// Stops reading and asks the peer to stop sending with `code`. Data that still arrives is credited
// back by OnRecvStreamData, because `read_stopped_` is set.
void Stream::CancelRead(uint64_t code) {
  auto run = [self = std::static_pointer_cast<Stream>(shared_from_this()), code] {
    if (self->closed_ || !self->conn_->IsAlive() || self->read_stopped_) return;
    self->read_stopped_ = true;
    size_t held = 0;
    for (auto& b : self->recv_) held += b.Len();
    self->recv_.clear();
    // Bytes dropped unread still count against the windows.
    if (held) self->conn_->Consumed(*self, held);
    (void)ngtcp2_conn_shutdown_stream_read(self->conn_->conn_, self->id_, code);
    self->readable_.Notify();
    self->conn_->ScheduleFlush();
  };
  // Posted even when called from the executor, so a caller such as Close finishes its own step
  // first.
  asio::post(conn_->ex_, std::move(run));
}

// ------------------------------------------------------------ Connection

Connection::Connection(std::shared_ptr<Endpoint> endpoint, Config config, bool server)
    : endpoint_(std::move(endpoint)), ex_(endpoint_->GetExecutor()), config_(config), server_(server), timer_(ex_) {
  // The TLS session stores a pointer to this reference, which is how the crypto helpers find the
  // library's connection from a session.
  conn_ref_.get_conn = &Connection::GetConn;
  conn_ref_.user_data = this;
}

// The library's connection goes first as it holds the TLS session as its native handle, and the
// credentials go last because the session uses them.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (client_creds_) gnutls_certificate_free_credentials(client_creds_);
}

ngtcp2_conn* Connection::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

Socksaddr Connection::LocalAddr() const { return endpoint_->packet_conn().LocalAddr(); }

// Returns a copy under the lock, so a caller on another thread does not read the error while
// Finish writes it.
Error Connection::Err() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

// The returned path points into the two address members, so it holds only until the next call.
ngtcp2_path Connection::Path(const Socksaddr& remote) {
  socklen_t rl = 0, ll = 0;
  ToSockaddr(remote, remote_sa_, rl);
  Socksaddr local = endpoint_->packet_conn().LocalAddr();
  if (local.IsIP())
    ToSockaddr(local, local_sa_, ll);
  else
    ToSockaddr(Socksaddr(boost::asio::ip::address_v4::any(), 0), local_sa_, ll);
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  p.local.addrlen = ll;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  p.remote.addrlen = rl;
  return p;
}

// One table per role, filled once and shared by the connections; the connection itself arrives in
// each callback as its user data.
const ngtcp2_callbacks& Connection::Callbacks(bool server) {
  static ngtcp2_callbacks cbs[2];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 2; ++i) {
      ngtcp2_callbacks& cb = cbs[i];
      std::memset(&cb, 0, sizeof cb);
      // The roles differ in how the first packet's keys are made, and only a client can be sent a
      // Retry.
      if (i == 0) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      }
      cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
      cb.encrypt = ngtcp2_crypto_encrypt_cb;
      cb.decrypt = ngtcp2_crypto_decrypt_cb;
      cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
      cb.update_key = ngtcp2_crypto_update_key_cb;
      cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
      cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
      cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
      cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
      cb.handshake_completed = &Connection::OnHandshakeCompleted;
      cb.recv_stream_data = &Connection::OnRecvStreamData;
      cb.acked_stream_data_offset = &Connection::OnAcked;
      cb.stream_open = &Connection::OnStreamOpen;
      cb.stream_close = &Connection::OnStreamClose;
      cb.stream_reset = &Connection::OnStreamReset;
      cb.stream_stop_sending = &Connection::OnStopSending;
      cb.extend_max_local_streams_bidi = &Connection::OnExtendMaxStreams;
      cb.extend_max_local_streams_uni = &Connection::OnExtendMaxStreams;
      cb.extend_max_stream_data = &Connection::OnExtendMaxStreamData;
      cb.rand = &Connection::OnRand;
      cb.get_new_connection_id = &Connection::OnNewConnectionID;
      cb.remove_connection_id = &Connection::OnRemoveConnectionID;
      cb.recv_datagram = &Connection::OnRecvDatagram;
      cb.recv_stateless_reset = &Connection::OnStatelessReset;
      cb.early_data_rejected = &Connection::OnEarlyDataRejected;
      cb.recv_tx_key = &Connection::OnTxKey;
    }
  });
  return cbs[server ? 1 : 0];
}

// Fills the settings and transport parameters both roles share. The callers add their own fields
// afterwards, since the defaults set here would overwrite earlier ones.
Error Connection::InitCommon(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps passed to later library calls.
  settings.initial_ts = Now();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(config_.handshake_timeout.count());
  settings.max_window = config_.max_connection_window;
  settings.max_stream_window = config_.max_stream_window;
  settings.max_tx_udp_payload_size = PacketLimit();
  settings.no_pmtud = config_.mtu_discovery ? 0 : 1;
  switch (config_.congestion) {
    case Congestion::kReno:
      settings.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case Congestion::kBBR:
    // Brutal is built inside the BBR2 constructor, so it must select BBR2; without an arm the
    // connection simply runs that.
    case Congestion::kBrutal:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
    case Congestion::kBBRv1:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case Congestion::kCubic:
      settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
  }
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.stream_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_window;
  params.initial_max_stream_data_uni = config_.stream_window;
  params.initial_max_data = config_.connection_window;
  params.initial_max_streams_bidi = config_.max_streams_bidi;
  params.initial_max_streams_uni = config_.max_streams_uni;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config_.idle_timeout.count());
  params.active_connection_id_limit = 4;
  // Left at its default of zero when datagrams are off, which tells the peer not to send any.
  if (config_.datagrams) params.max_datagram_frame_size = 65535;
  return {};
}

// Creates the TLS session first and the library's connection second, then joins them. An early
// error return leaves members half set, which the destructor allows for by testing each pointer.
Error Connection::InitClient(const Socksaddr& remote, const ClientTLS& tls) {
  remote_ = remote;
  policy_ = tls.policy;
  policy_slot_ = policy_.get();
  sessions_ = tls.sessions;
  // Sessions are filed by server and ALPN list, so a ticket is not offered for another protocol:
  // "example.com" with "h3" gives "example.com|h3,".
  session_key_ = (tls.server_name.empty() ? remote.String() : tls.server_name) + "|";
  for (const auto& p : tls.alpn) session_key_ += p + ",";
  auto session = NewClientSession(tls, &policy_slot_, &client_creds_);
  if (!session) return session.error();
  session_ = *session;
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (sessions_)
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       &Connection::OnTicket);

  ngtcp2_cid dcid, scid;
  // A client picks the server's first ID at random; QUIC requires at least 8 bytes, and this is
  // replaced once the server names its own.
  dcid.datalen = 18;
  OnRand(dcid.data, dcid.datalen, nullptr);
  scid.datalen = kConnectionIDLength;
  OnRand(scid.data, scid.datalen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  if (Error err = InitCommon(settings, params)) return err;
  ngtcp2_path path = Path(remote);
  int rv;
  {
    std::optional<BrutalArm> arm;
    // The arm must cover exactly the constructor call. If Brutal cannot be used, `brutal_` stays
    // null and SetSendRate reports false.
    if (config_.congestion == Congestion::kBrutal && BrutalAvailable()) arm.emplace(&brutal_);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &Callbacks(false), &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return LibraryError("new QUIC client", rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (config_.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(config_.keep_alive.count()));

  // Resumption, and 0-RTT where the server allowed it last time.
  std::vector<uint8_t> ticket, early;
  // Without a stored session, or if the session data is refused, the handshake is simply a full
  // one.
  if (sessions_ && sessions_->Take(session_key_, ticket, early)) {
    gnutls_datum_t d{ticket.data(), static_cast<unsigned>(ticket.size())};
    // The parameters are stored as the raw struct, so another size cannot be one. A ticket without
    // them still resumes, but the library is given no limits to send 0-RTT data under.
    if (gnutls_session_set_data(session_, d.data, d.size) == 0 && early.size() == sizeof(ngtcp2_transport_params)) {
      ngtcp2_transport_params remembered;
      std::memcpy(&remembered, early.data(), sizeof remembered);
      ngtcp2_conn_set_early_remote_transport_params(conn_, &remembered);
    }
  }
  cids_.push_back(CidKey(scid.data, scid.datalen));
  return {};
}

// Builds the server's side from the client's first packet header. The credentials are kept in a
// member because the session is given only a raw pointer to them.
Error Connection::InitServer(const Socksaddr& remote, const ngtcp2_pkt_hd& hd, const ServerTLS& tls) {
  remote_ = remote;
  server_creds_ = tls.credentials->Current();
  auto session = NewServerSession(tls, server_creds_.get());
  if (!session) return session.error();
  session_ = *session;
  gnutls_session_set_ptr(session_, &conn_ref_);

  ngtcp2_cid scid;
  scid.datalen = kConnectionIDLength;
  OnRand(scid.data, scid.datalen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  if (Error err = InitCommon(settings, params)) return err;
  settings.token = hd.token;
  // QUIC has the server echo the ID the client first chose, and the client ends the handshake if
  // it does not match.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  auto secret = ResetSecret();
  // The token is computed from the secret and the connection ID, so it can be computed again later
  // without this connection's state.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0)
    return Error::New("stateless reset token");
  ngtcp2_path path = Path(remote);
  int rv;
  {
    std::optional<BrutalArm> arm;
    if (config_.congestion == Congestion::kBrutal && BrutalAvailable()) arm.emplace(&brutal_);
    rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &Callbacks(true), &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) return LibraryError("new QUIC server connection", rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  cids_.push_back(CidKey(scid.data, scid.datalen));
  // The client keeps addressing packets to the ID it made up until it has heard ours, so both must
  // lead here.
  cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  return {};
}

// Returns false when the connection was not created with a switchable controller. A rate of zero
// goes back to BBR2.
bool Connection::SetSendRate(uint64_t bytes_per_second) {
  if (!brutal_) return false;
  SetBrutalRate(*brutal_, bytes_per_second);
  return true;
}

// The connection owns the sink, since the controller keeps only a pointer. The first sink stays;
// later calls return true but change nothing.
bool Connection::SetBrutalDebug(BrutalDebugSink sink) {
  if (!brutal_) return false;
  std::lock_guard lock(brutal_debug_mu_);
  if (!brutal_debug_) {
    brutal_debug_ = std::make_unique<BrutalDebugSink>(std::move(sink));
    // Qualified, because the member function of the same name hides the free one.
    quic::SetBrutalDebug(*brutal_, brutal_debug_.get());
  }
  return true;
}

// Needs a successful Init call first. The scheduled flush makes a client send its first handshake
// packet, as nothing has arrived yet to trigger one.
void Connection::Start() {
  writer_running_ = true;
  endpoint_->Spawn(WriteLoop());
  ScheduleFlush();
}

// Hands one datagram to the library, which runs the callbacks below before the call returns. A
// flush follows even when no data came, since ACKs or window updates may now be due.
void Connection::OnPacket(std::span<const std::byte> data, const Socksaddr& from) {
  if (!IsAlive()) return;
  if (from.IsIP() && from != remote_) remote_ = from;
  ngtcp2_path path = Path(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, reinterpret_cast<const uint8_t*>(data.data()), data.size(), Now());
  if (rv != 0) {
    FinishFromLibrary(rv);
    return;
  }
  ScheduleFlush();
}

// Sorts a library error into an ending. Where the peer closed, the connection went idle, was
// dropped or timed out in the handshake, it ends silently; anything else sends the peer a close
// packet first.
void Connection::FinishFromLibrary(int rv) {
  ngtcp2_connection_close_error ccerr;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      CloseReason why;
      why.remote = true;
      why.code = ccerr.error_code;
      why.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseKind::kApplication
                                                                                  : CloseKind::kTransport;
      if (ccerr.reasonlen) why.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      Finish(ErrorOf(why));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      Finish(ErrorOf({CloseKind::kIdle, 0, false, {}}));
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      Finish(err_ ? err_ : ErrClosed());
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Finish(ErrHandshakeTimeout());
      return;
    default:
      break;
  }
  // A fault of the peer or of TLS: tell the peer with the code QUIC infers.
  ngtcp2_connection_close_error_default(&ccerr);
  // For a TLS failure the code carries the TLS alert, so the peer learns which one; other errors
  // are translated from the library's code.
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  Error err = LibraryError("QUIC", rv);
  if (rv == NGTCP2_ERR_CRYPTO) err = Wrap("TLS handshake", Error::New(gnutls_alert_get_name(
                                               static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)))));
  SendClose(ccerr);
  Finish(err);
}

// Builds the close packet while the library's connection is still usable and leaves its sending to
// a separate task. That task owns the buffer and holds the packet connection, so it does not need
// this object.
void Connection::SendClose(const ngtcp2_connection_close_error& ccerr) {
  Buffer packet = Buffer::Get(network::kSmallBufferSize);
  packet.Reset(network::kPacketHeadroom);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, reinterpret_cast<uint8_t*>(packet.FreeSpace().data()),
                                              std::min(packet.FreeSpace().size(), PacketLimit()), &ccerr, Now());
  // With nothing written there is nothing to tell the peer, and the caller ends the connection all
  // the same.
  if (n <= 0) return;
  packet.Extend(static_cast<size_t>(n));
  // Written by a task of its own: the connection ends now.
  endpoint_->Spawn([](network::PacketConnPtr pc, Buffer b, Socksaddr to) -> Task<void> {
    (void)co_await pc->WritePacket(b, to);
  }(endpoint_->pc_, std::move(packet), remote_));
}

void Connection::CloseWithError(uint64_t code, std::string reason) {
  asio::post(ex_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->CloseHere(code, std::move(reason), true);
  });
}

// The order matters: `ccerr` points into `reason`, so the packet is built before the text is moved
// into the recorded error.
void Connection::CloseHere(uint64_t code, std::string reason, bool application) {
  if (!IsAlive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (application)
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  SendClose(ccerr);
  CloseReason why{application ? CloseKind::kApplication : CloseKind::kTransport, code, false, std::move(reason)};
  Finish(ErrorOf(why));
}

// The first call decides the error; later ones return at once, so several failure paths can call
// it without harm.
void Connection::Finish(Error err) {
  if (!IsAlive()) return;
  {
    std::lock_guard lock(err_mu_);
    err_ = err ? err : ErrClosed();
  }
  // Set after the error is stored, so a thread that sees the connection finished can read why.
  finished_.store(true, std::memory_order_release);
  timer_.cancel();
  flush_notify_.Notify();
  handshake_notify_.Notify();
  accept_notify_.Notify();
  streams_notify_.Notify();
  datagram_notify_.Notify();
  closed_notify_.Notify();
  // Readers and writers are woken while the map still holds their streams; they then find the
  // connection ended and return its error.
  for (auto& [id, s] : streams_) {
    s->readable_.Notify();
    s->writable_.Notify();
  }
  // Streams keep the connection alive; the connection lets go of them.
  auto streams = std::move(streams_);
  // The streams now live in the local variable until the function returns, so none is destroyed
  // while the lists are being cleared.
  streams_.clear();
  send_list_.clear();
  accept_bidi_.clear();
  accept_uni_.clear();
  datagrams_out_.clear();
  endpoint_->Ended(*this);
}

Task<void> Connection::WaitClosed() {
  auto self = shared_from_this();
  co_await On(ex_, [](std::shared_ptr<Connection> c) -> Task<void> {
    while (c->IsAlive()) co_await c->closed_notify_.Wait();
  }(self));
}

Task<Error> Connection::HandshakeDone(Context ctx) {
  return On(ex_, WaitHandshake(std::move(ctx), false));
}

// Waits for the whole handshake or, with `early`, only until 0-RTT keys exist. The conditions are
// checked again after each wake-up, as one notification serves both and the connection's end.
Task<Error> Connection::WaitHandshake(Context ctx, bool early) {
  auto self = shared_from_this();
  while (IsAlive() && !handshake_done_ && !(early && early_ready_)) {
    if (ctx.Done()) co_return ctx.Err();
    co_await handshake_notify_.Wait(network::kNoDeadline, &ctx);
  }
  if (!IsAlive()) co_return Err();
  co_return Error{};
}

// The flag remembers a request made while the writer is busy sending, when a notification alone
// could go unheard.
void Connection::ScheduleFlush() {
  if (!IsAlive()) return;
  flush_pending_ = true;
  flush_notify_.Notify();
}

// The one task that writes packets, so flushes never overlap. Its own reference keeps the
// connection alive until the loop has seen the end.
Task<void> Connection::WriteLoop() {
  auto self = shared_from_this();
  while (IsAlive()) {
    if (!flush_pending_) {
      co_await flush_notify_.Wait();
      continue;
    }
    // Cleared before flushing, so a request arriving during a send brings another round. The
    // exception is a flush that used its whole quantum, which leaves the rest to the timer.
    flush_pending_ = false;
    if (Error err = co_await Flush()) {
      if (IsAlive()) Finish(Wrap("write QUIC packet", err));
      break;
    }
    // Sending changes the pacing and loss deadlines, so the timer is set only now.
    if (IsAlive()) ArmTimer();
  }
  writer_running_ = false;
}

// Lists a stream at most once. One that is listed, closed or blocked by flow control only triggers
// a flush; a blocked one comes back through OnExtendMaxStreamData.
void Connection::MarkSendable(Stream& s) {
  if (s.in_send_list_ || s.closed_ || s.blocked_) {
    ScheduleFlush();
    return;
  }
  // The list needs a shared pointer, which the map has; a stream no longer there has been let go
  // and has nothing to send.
  auto it = streams_.find(s.id_);
  if (it == streams_.end()) return;
  s.in_send_list_ = true;
  send_list_.push_back(it->second);
  ScheduleFlush();
}

// Raises both windows by the bytes read. A closed stream needs no window of its own, but its bytes
// still count against the connection's.
void Connection::Consumed(Stream& s, size_t n) {
  if (!IsAlive() || n == 0) return;
  if (!s.closed_) (void)ngtcp2_conn_extend_max_stream_offset(conn_, s.id_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleFlush();
}

// Builds one packet in `dest`: its length on success, 0 when nothing can go now, -1 when the
// connection has ended. Datagrams go before stream data. A problem with a single stream or
// datagram takes it out of the way and tries again.
ngtcp2_ssize Connection::WriteOne(uint8_t* dest, size_t destlen, ngtcp2_path_storage& ps) {
  ngtcp2_vec vecs[16];
  for (;;) {
    if (!IsAlive()) return -1;
    uint64_t ts = Now();
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = 0;

    if (!datagrams_out_.empty()) {
      int accepted = 0;
      Buffer& d = datagrams_out_.front();
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.Data()), d.Len()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, destlen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (nwrite < 0) {
        FinishFromLibrary(static_cast<int>(nwrite));
        return -1;
      }
      // The library has copied the datagram into the packet, so its buffer can go.
      if (accepted) {
        datagrams_out_.pop_front();
        return nwrite;
      }
      if (nwrite > 0) return nwrite;  // a packet of other frames came first
      // Nothing written: the pacer or the congestion window holds the
      // datagram back until the timer's next round, unless it can never
      // fit a packet of this path (then it is dropped, as the network
      // would drop it).
      if (d.Len() <= MaxDatagramSize()) return 0;
      datagrams_out_.pop_front();
      continue;
    }
    {
      // The first stream with bytes to send, else none (ACKs, control).
      StreamPtr s;
      // Drops entries with nothing to send from the front. On leaving the loop `s` is either the
      // stream still at the front or null, which the removals below rely on.
      while (!send_list_.empty()) {
        s = send_list_.front();
        if (!s->closed_ && !s->send_err_ && s->HasUnsent() && !s->blocked_) break;
        s->in_send_list_ = false;
        send_list_.pop_front();
        s.reset();
      }
      size_t nvec = 0;
      // Asks the library to report room left in the packet instead of finishing it, which comes
      // back as NGTCP2_ERR_WRITE_MORE.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (s) {
        sid = s->id_;
        // Passes over bytes already handed over but not yet acknowledged. With 50 acknowledged and
        // 120 handed over, skip is 70: a front block with 50 bytes left is passed, and sending
        // starts 20 bytes into the next.
        uint64_t skip = s->handed_ - s->acked_;
        for (auto& b : s->send_) {
          if (nvec == std::size(vecs)) break;
          if (skip >= b.Len()) {
            skip -= b.Len();
            continue;
          }
          vecs[nvec++] = {reinterpret_cast<uint8_t*>(b.Data()) + skip, b.Len() - skip};
          skip = 0;
        }
        // With all 16 vectors used more blocks may follow, so the FIN waits for a later packet;
        // otherwise the vectors reach the end of the queue.
        bool all = nvec < std::size(vecs) || s->send_.empty();
        if (s->fin_wanted_ && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      // Stream -1 writes only control frames such as ACKs. `ndatalen` tells how many stream bytes
      // went in, and -1 means none of this stream's did.
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, destlen, &ndatalen, flags, sid,
                                         nvec ? vecs : nullptr, nvec, ts);
      if (nwrite < 0) {
        // These concern one stream only, so it leaves the list and the loop tries the next; the
        // connection goes on.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (s) {
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked_ = true;
            s->in_send_list_ = false;
            send_list_.pop_front();
          }
          continue;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          if (s && ndatalen >= 0) {
            s->handed_ += static_cast<uint64_t>(ndatalen);
            // A FIN requested with bytes the packet could not take does not go out; it counts as
            // sent only once everything queued has been handed over.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed_ == s->queued_) s->fin_sent_ = true;
            if (!s->HasUnsent()) {
              s->in_send_list_ = false;
              send_list_.pop_front();
            } else {
              // Round robin: the next stream gets the rest of the packet.
              send_list_.pop_front();
              send_list_.push_back(s);
            }
          }
          // Coalescing needs the same buffer: write on into it.
          nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, destlen, &ndatalen,
                                             NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
          if (nwrite < 0) {
            FinishFromLibrary(static_cast<int>(nwrite));
            return -1;
          }
          // An empty finish leaves the packet to the next loop round.
          if (nwrite == 0) continue;
        } else {
          FinishFromLibrary(static_cast<int>(nwrite));
          return -1;
        }
      } else if (s && ndatalen >= 0) {
        // The packet is complete and carries stream data. A stream with more to send stays at the
        // front for the next packet.
        s->handed_ += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed_ == s->queued_) s->fin_sent_ = true;
        if (!s->HasUnsent()) {
          s->in_send_list_ = false;
          send_list_.pop_front();
        }
      }
    }
    return nwrite;
  }
}

// Sends the collected packets and empties the batch for the next run. `segment` is the size at
// which the layer below cuts the batch into packets.
Task<Error> Connection::SendRun(Buffer& batch, size_t segment) {
  Error err;
  if (auto* segmented = endpoint_->pc_->Layer().segmented)
    err = co_await segmented->WriteSegments(batch.Bytes(), segment, remote_);
  else
    err = co_await endpoint_->pc_->WritePacket(batch, remote_);
  batch.Reset(network::kPacketHeadroom);
  co_return err;
}

Task<Error> Connection::Flush() {
  // Over a socket with segmentation offload, packets of one size leave in
  // runs of one system call each; otherwise one by one, each with headroom
  // for the layers below.
  network::SegmentedPacketConn* segmented = endpoint_->pc_->Layer().segmented;
  const size_t limit = PacketLimit();
  // Without segmentation a run is one packet, so the loop below sends after each.
  const size_t max_run = segmented ? segmented->MaxSegments() : 1;
  Buffer batch = Buffer::Get(segmented ? network::kLargeBufferSize : network::kSmallBufferSize);
  batch.Reset(network::kPacketHeadroom);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // The pacer's share of this flush.
  size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_), limit);
  size_t sent = 0, segment = 0, count = 0;
  // The last packet may pass the quantum by less than its own size: with 3000 and packets of 1452,
  // 2904 still allows a third.
  while (IsAlive() && sent < quantum) {
    auto space = batch.FreeSpace();
    ngtcp2_ssize n = WriteOne(reinterpret_cast<uint8_t*>(space.data()), std::min(space.size(), limit), ps);
    if (n <= 0) break;
    size_t len = static_cast<size_t>(n);
    sent += len;
    if (count > 0 && len > segment) {
      // Longer than the run's packets: the run leaves first.
      std::byte* fresh = space.data();
      // The new packet already lies behind the run but is not yet counted in the batch, so sending
      // the run leaves it out.
      if (Error err = co_await SendRun(batch, segment)) co_return err;
      // Moves it to the front of the emptied batch, where it starts the next run; the two ranges
      // may overlap, hence memmove.
      std::memmove(batch.FreeSpace().data(), fresh, len);
      count = 0;
    }
    batch.Extend(len);
    if (count == 0) segment = len;
    ++count;
    // A run ends when it is full, when the block cannot take another packet, or after a shorter
    // packet, since only the last one of a run may be shorter. Sizes 1452, 1452, 1200 leave as one
    // run.
    if (count >= max_run || len < segment || batch.FreeSpace().size() < limit) {
      if (Error err = co_await SendRun(batch, segment)) co_return err;
      count = 0;
    }
  }
  if (count > 0)
    if (Error err = co_await SendRun(batch, segment)) co_return err;
  if (IsAlive()) {
    // Tells the pacer when this burst left, from which the library works out when the next may go.
    ngtcp2_conn_update_pkt_tx_time(conn_, Now());
    // More was waiting than the pacer let out: come back at its time.
    if (sent >= quantum) flush_pending_ = false;
  }
  co_return Error{};
}

// Arranges a wake-up for the library's next deadline, by a posted poll when it is within 200
// microseconds and by the timer otherwise.
void Connection::ArmTimer() {
  if (!IsAlive()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;  // a pending wake-up finds nothing due
  // Near expiries (a delayed ACK is an eighth of the RTT, a pacing gap a
  // few packets' time) are polled through the executor's queue instead:
  // arming a timer that close reprograms the machine's timer, which costs
  // more than the wait.
  if (expiry <= Now() + kPollWindow) {
    // One poll in the queue is enough; it looks up the current expiry when it runs.
    if (!polling_) {
      polling_ = true;
      asio::post(ex_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->OnExpiry(true);
      });
    }
    return;
  }
  // A pending wake-up at or before the next expiry stays: it finds nothing
  // due and waits on.
  if (armed_ <= expiry) return;
  armed_ = expiry;
  // Moving the timer cancels the earlier wait, whose handler returns on the error code, so one
  // wait is live at a time. The weak pointer lets the connection die while it waits.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnExpiry(false);
  });
}

// The flag of whichever wake-up fired is cleared first, so ArmTimer can set a new one.
void Connection::OnExpiry(bool poll) {
  if (poll)
    polling_ = false;
  else
    armed_ = UINT64_MAX;
  if (!IsAlive()) return;
  uint64_t now = Now();
  // The deadline may have moved since the wake-up was set, so an early one only waits on.
  if (now < ngtcp2_conn_get_expiry(conn_)) {
    ArmTimer();
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    FinishFromLibrary(rv);
    return;
  }
  // The writer re-arms after it flushed.
  ScheduleFlush();
}

Task<Result<StreamPtr>> Connection::OpenStream(Context ctx) { return On(ex_, Open(std::move(ctx), true)); }
// Does not wait at the peer's stream limit but returns an error.
Task<Result<StreamPtr>> Connection::OpenStreamNow() { return On(ex_, Open(Context::Background(), true, false)); }
Task<Result<StreamPtr>> Connection::OpenUniStream(Context ctx) { return On(ex_, Open(std::move(ctx), false)); }
Task<Result<StreamPtr>> Connection::AcceptStream(Context ctx) { return On(ex_, Accept(std::move(ctx), true)); }
Task<Result<StreamPtr>> Connection::AcceptUniStream(Context ctx) { return On(ex_, Accept(std::move(ctx), false)); }

// Tries to open a stream and, at the peer's limit, sleeps until OnExtendMaxStreams reports more.
// Another waiter may take the new stream first, so the attempt is repeated.
Task<Result<StreamPtr>> Connection::Open(Context ctx, bool bidi, bool wait) {
  auto self = shared_from_this();
  for (;;) {
    if (!IsAlive()) co_return Err();
    if (ctx.Done()) co_return ctx.Err();
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<Stream>(self, id);
      // The peer cannot send on our one-way stream, so reading gives the end of data and Close has
      // no reading to cancel.
      if (!bidi) s->recv_fin_ = true;
      streams_[id] = s;
      // The library holds only a raw pointer; the map entry keeps the stream alive until
      // OnStreamClose removes it.
      ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED || !wait) co_return LibraryError("open stream", rv);
    // The peer's stream limit: wait for it to grant more.
    co_await streams_notify_.Wait(network::kNoDeadline, &ctx);
  }
}

Task<Result<StreamPtr>> Connection::Accept(Context ctx, bool bidi) {
  auto self = shared_from_this();
  auto& queue = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
    if (!queue.empty()) {
      StreamPtr s = std::move(queue.front());
      queue.pop_front();
      co_return s;
    }
    if (!IsAlive()) co_return Err();
    if (ctx.Done()) co_return ctx.Err();
    // One notification serves both kinds of stream, so a waiter may wake to find its own queue
    // still empty and wait again.
    co_await accept_notify_.Wait(network::kNoDeadline, &ctx);
  }
}

// An overhead of 8 leaves 1444 bytes. The overhead counts for at most half the packet, so a huge
// setting still leaves 726.
size_t Connection::PacketLimit() const { return kMaxPacket - std::min(config_.packet_overhead, kMaxPacket / 2); }

// The largest payload that fits both the path and the peer's limit, or 0 while datagrams cannot be
// sent, which includes the time before the peer's parameters are known.
size_t Connection::MaxDatagramSize() const {
  if (!conn_ || !config_.datagrams) return 0;
  auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return 0;
  // A short header (flags, the longest connection ID, the longest packet
  // number), the AEAD tag and the frame's type and length.
  constexpr size_t kOverhead = 1 + 20 + 4 + 16 + 1 + 4;
  // The overhead adds up to 46 bytes, so a path of 1452 leaves 1406.
  size_t path = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), PacketLimit());
  size_t room = path > kOverhead ? path - kOverhead : 0;
  return std::min<size_t>(room, params->max_datagram_frame_size > 16 ? params->max_datagram_frame_size - 16 : 0);
}

// Success means the datagram was queued, not delivered or even sent. The queue holds its own copy,
// as the packet is written later.
Task<Error> Connection::SendDatagram(std::span<const std::byte> data) {
  auto self = shared_from_this();
  Buffer copy = Buffer::Copy(data);
  co_return co_await On(ex_, [](std::shared_ptr<Connection> c, Buffer b) -> Task<Error> {
    if (!c->IsAlive()) co_return c->Err();
    if (!c->config_.datagrams) co_return Error::New("datagrams are not enabled");
    auto* params = ngtcp2_conn_get_remote_transport_params(c->conn_);
    if (!params || params->max_datagram_frame_size == 0) co_return Error::New("the peer does not take datagrams");
    // The same 16-byte allowance as in MaxDatagramSize, for the frame around the payload.
    if (b.Len() + 16 > params->max_datagram_frame_size) co_return Error::New("datagram too large");
    if (c->datagrams_out_.size() >= c->config_.datagram_queue) co_return Error::New("datagram queue full");
    c->datagrams_out_.push_back(std::move(b));
    c->ScheduleFlush();
    co_return Error{};
  }(self, std::move(copy)));
}

Task<Result<Buffer>> Connection::ReceiveDatagram(Context ctx) {
  auto self = shared_from_this();
  co_return co_await On(ex_, [](std::shared_ptr<Connection> c, Context ctx) -> Task<Result<Buffer>> {
    for (;;) {
      // Finish leaves this queue alone, so datagrams that arrived before the end can still be read
      // after it.
      if (!c->datagrams_in_.empty()) {
        Buffer b = std::move(c->datagrams_in_.front());
        c->datagrams_in_.pop_front();
        co_return b;
      }
      if (!c->IsAlive()) co_return c->Err();
      if (ctx.Done()) co_return ctx.Err();
      co_await c->datagram_notify_.Wait(network::kNoDeadline, &ctx);
    }
  }(self, std::move(ctx)));
}

// Saves the TLS session with the server's transport parameters, so that InitClient can resume and
// perhaps send 0-RTT data next time. Without a session store it does nothing.
void Connection::StoreSession() {
  if (!sessions_ || !session_) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) != 0) return;
  std::vector<uint8_t> ticket(data.data, data.data + data.size);
  // GnuTLS allocated this copy for the caller, so it is released once the bytes are in the vector.
  gnutls_free(data.data);
  std::vector<uint8_t> params;
  if (auto* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
    ngtcp2_transport_params copy = *p;
    // Only the limits are remembered; the version list points into this
    // connection.
    copy.version_info = {};
    copy.version_info_present = 0;
    params.resize(sizeof copy);
    std::memcpy(params.data(), &copy, sizeof copy);
  }
  sessions_->Put(session_key_, std::move(ticket), std::move(params));
}

// ---------------------------------------------------------- callbacks

int Connection::OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = static_cast<Connection*>(user);
  c->handshake_done_ = true;
  // The protocol and the resumption result are settled only now; they are set before the waiters
  // are woken.
  c->alpn_ = NegotiatedProtocol(c->session_);
  c->resumed_ = gnutls_session_is_resumed(c->session_) != 0;
  if (!c->server_) {
    // TLS tells whether the server took the early data; QUIC then resends
    // or drops what went out as 0-RTT.
    bool taken = (gnutls_session_get_flags(c->session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    // The library may have noticed the rejection itself, so it is told only if it has not;
    // repeating it would be wrong.
    if (c->early_attempted_ && !taken && !ngtcp2_conn_get_early_data_rejected(c->conn_))
      (void)ngtcp2_conn_early_data_rejected(c->conn_);
    c->early_accepted_ = c->early_attempted_ && taken;
  } else {
    c->early_accepted_ = (gnutls_session_get_flags(c->session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    // Tickets for the next connection (0-RTT).
    (void)gnutls_session_ticket_send(c->session_, 1, 0);
    // The endpoint gets a server connection only at this point, after the handshake.
    c->endpoint_->Accepted(c->shared_from_this());
  }
  c->handshake_notify_.Notify();
  return 0;
}

// Copies the bytes out, as the library's buffer is valid only during the call. Memory stays
// bounded because no credit is given until the data is read.
int Connection::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* user, void* stream_user) {
  auto* c = static_cast<Connection*>(user);
  auto* s = static_cast<Stream*>(stream_user);
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_EARLY)) s->arrived_early_ = true;
  if (!s || s->read_stopped_) {
    // Nobody reads it: give the window back at once.
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
      ngtcp2_conn_extend_max_offset(c->conn_, len);
    }
    return 0;
  }
  while (len > 0) {
    if (s->recv_.empty() || s->recv_.back().FreeSpace().empty())
      s->recv_.push_back(Buffer::Get(network::kStreamBufferSize));
    auto space = s->recv_.back().FreeSpace();
    size_t k = std::min(space.size(), len);
    std::memcpy(space.data(), data, k);
    s->recv_.back().Extend(k);
    data += k;
    len -= k;
  }
  // Set after the bytes are stored; ReadHere empties the buffer before it reports the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin_ = true;
  s->readable_.Notify();
  return 0;
}

// Frees acknowledged bytes from the front of the queue and makes room for writers. The library
// reports them in order, so the front is the right place.
int Connection::OnAcked(ngtcp2_conn*, int64_t, uint64_t, uint64_t len, void*, void* stream_user) {
  auto* s = static_cast<Stream*>(stream_user);
  if (!s) return 0;
  s->acked_ += len;
  uint64_t drop = len;
  while (drop > 0 && !s->send_.empty()) {
    Buffer& b = s->send_.front();
    size_t k = std::min<uint64_t>(drop, b.Len());
    b.Advance(k);
    drop -= k;
    // An emptied last block with space left is kept for further writes. Blocks with others behind
    // them, or without space, go.
    if (b.IsEmpty() && (s->send_.size() > 1 || b.FreeSpace().empty())) s->send_.pop_front();
  }
  s->writable_.Notify();
  return 0;
}

// Registers a stream the peer opened and queues it for Accept. On a one-way stream we cannot send,
// so its sending side is marked finished: Write fails and Close sends no FIN.
int Connection::OnStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto s = std::make_shared<Stream>(c->shared_from_this(), id);
  bool bidi = ngtcp2_is_bidi_stream(id);
  if (!bidi) {
    s->fin_wanted_ = true;
    s->fin_sent_ = true;
  }
  c->streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(c->conn_, id, s.get());
  (bidi ? c->accept_bidi_ : c->accept_uni_).push_back(s);
  c->accept_notify_.Notify();
  return 0;
}

int Connection::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* stream_user) {
  auto* c = static_cast<Connection*>(user);
  auto* s = static_cast<Stream*>(stream_user);
  if (s) {
    s->closed_ = true;
    // The peer's code becomes a read error only if the data had not already ended; a finished
    // stream keeps its clean end.
    if (!s->recv_fin_ && !s->recv_err_ && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->recv_err_ = StreamError(code, true);
    if (!s->recv_fin_ && !s->recv_err_) s->recv_fin_ = true;
    if (!s->fin_sent_ && !s->send_err_) s->send_err_ = StreamError(code, true);
    // The library is done with the stream and no longer points into the blocks.
    s->send_.clear();
    s->readable_.Notify();
    s->writable_.Notify();
  }
  // A peer's stream that closed is replaced by the right to open another, which keeps its
  // allowance constant.
  if (!ngtcp2_conn_is_local_stream(c->conn_, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(c->conn_, 1);
  }
  // Comes last, as this may drop the final reference and destroy `s`.
  c->streams_.erase(id);
  return 0;
}

int Connection::OnStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void*, void* stream_user) {
  if (auto* s = static_cast<Stream*>(stream_user)) {
    s->recv_err_ = StreamError(code, true);
    s->recv_.clear();
    s->readable_.Notify();
  }
  return 0;
}

// The peer no longer wants the data: writers get its code, and WriteOne drops the stream from the
// send list. The blocks stay until the stream closes.
int Connection::OnStopSending(ngtcp2_conn*, int64_t, uint64_t code, void*, void* stream_user) {
  if (auto* s = static_cast<Stream*>(stream_user)) {
    s->send_err_ = StreamError(code, true);
    s->writable_.Notify();
  }
  return 0;
}

int Connection::OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Connection*>(user)->streams_notify_.Notify();
  return 0;
}

int Connection::OnExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* stream_user) {
  auto* c = static_cast<Connection*>(user);
  if (auto* s = static_cast<Stream*>(stream_user)) {
    // Cleared first, because MarkSendable does not list a blocked stream.
    s->blocked_ = false;
    if (s->HasUnsent()) c->MarkSendable(*s);
  }
  return 0;
}

void Connection::OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Supplies a further ID under which the peer may reach us, with its reset token. It is registered
// with the endpoint at once, so packets carrying it find this connection.
int Connection::OnNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  auto secret = ResetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = CidKey(cid->data, cid->datalen);
  c->cids_.push_back(key);
  c->endpoint_->Register(key, c->shared_from_this());
  return 0;
}

int Connection::OnRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<Connection*>(user);
  std::string key = CidKey(cid->data, cid->datalen);
  // Forgotten both here and at the endpoint, so packets with a retired ID no longer lead to this
  // connection.
  std::erase(c->cids_, key);
  c->endpoint_->Unregister(key);
  return 0;
}

int Connection::OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  // Unread datagrams beyond the queue are dropped, as the network might.
  if (c->datagrams_in_.size() >= c->config_.datagram_queue) return 0;
  c->datagrams_in_.push_back(Buffer::Copy(std::as_bytes(std::span(data, len))));
  c->datagram_notify_.Notify();
  return 0;
}

int Connection::OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  // Finish keeps the first error, so whatever the read call returns afterwards does not replace
  // this one.
  static_cast<Connection*>(user)->Finish(ErrStatelessReset());
  return 0;
}

int Connection::OnTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  auto* c = static_cast<Connection*>(user);
  // Once the client has 0-RTT keys it can send before the handshake ends, so those waiting with
  // `early` are let go.
  if (level == NGTCP2_CRYPTO_LEVEL_EARLY && !c->server_) {
    c->early_ready_ = true;
    c->early_attempted_ = true;
    c->handshake_notify_.Notify();
  }
  return 0;
}

int Connection::OnTicket(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
  // The hook also runs for messages going out; only a ticket that came in is worth storing.
  if (!incoming) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref) static_cast<Connection*>(ref->user_data)->StoreSession();
  return 0;
}

// Fails the streams opened so far and marks them closed, so they are not listed for sending again.
// The map is left unchanged while it is being walked.
int Connection::OnEarlyDataRejected(ngtcp2_conn*, void* user) {
  auto* c = static_cast<Connection*>(user);
  c->early_rejected_ = true;
  // Streams opened for 0-RTT are gone; their users see the rejection.
  for (auto& [id, s] : c->streams_) {
    s->recv_err_ = ErrEarlyDataRejected();
    s->send_err_ = ErrEarlyDataRejected();
    s->closed_ = true;
    s->readable_.Notify();
    s->writable_.Notify();
  }
  // The library still names these streams; they leave the map as it
  // closes them, or with the connection.
  return 0;
}

}  // namespace quorlane::quic
