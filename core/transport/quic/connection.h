// One QUIC connection over ngtcp2 and its streams. Everything the library
// sees runs on the endpoint's executor (its packet connection's); streams
// may be used from any executor and hop there for each operation.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/transport/quic/brutal.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/notifier.h"
#include "core/transport/quic/tls.h"

namespace quorlane::quic {

class Endpoint;
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A QUIC stream as a stream connection. Close ends the sending side (FIN)
// and stops reading; the stream is released once both sides are done.
class Stream final : public network::Conn {
 public:
  Stream(ConnectionPtr conn, int64_t id);
  ~Stream() override;

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  network::Socksaddr LocalAddr() const override;
  network::Socksaddr RemoteAddr() const override;
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint at) override;
  network::Executor GetExecutor() const override;

  // RESET_STREAM and STOP_SENDING with an application code.
  void CancelWrite(uint64_t code);
  void CancelRead(uint64_t code);
  int64_t ID() const { return id_; }
  Connection& connection() const { return *conn_; }
  // Whether the peer sent any of this stream's data as 0-RTT early data;
  // known once that data has been read.
  bool ArrivedEarly() const { return arrived_early_; }

 private:
  friend class Connection;
  network::Task<Result<size_t>> ReadHere(std::span<std::byte> out);
  network::Task<Error> WriteHere(std::span<const std::byte> data);
  size_t Unacked() const { return queued_ - acked_; }
  bool HasUnsent() const { return handed_ < queued_ || (fin_wanted_ && !fin_sent_); }

  ConnectionPtr conn_;
  int64_t id_;
  // Received bytes in order, not yet read.
  std::deque<network::Buffer> recv_;
  bool recv_fin_ = false;
  bool read_stopped_ = false;
  bool arrived_early_ = false;
  Error recv_err_;
  // Written bytes from the oldest unacknowledged one; offsets count from
  // the stream's start.
  std::deque<network::Buffer> send_;
  uint64_t acked_ = 0, handed_ = 0, queued_ = 0;
  bool fin_wanted_ = false, fin_sent_ = false, blocked_ = false, in_send_list_ = false;
  Error send_err_;
  bool closed_ = false;  // the library is done with it
  Notifier readable_, writable_;
  network::TimePoint read_deadline_ = network::kNoDeadline, write_deadline_ = network::kNoDeadline;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  network::Task<Result<StreamPtr>> OpenStream(Context ctx);
  // As OpenStream, but fails at once while the peer's stream limit is reached.
  network::Task<Result<StreamPtr>> OpenStreamNow();
  network::Task<Result<StreamPtr>> OpenUniStream(Context ctx);
  network::Task<Result<StreamPtr>> AcceptStream(Context ctx);
  network::Task<Result<StreamPtr>> AcceptUniStream(Context ctx);

  // DATAGRAM frames: sent unreliably; a full queue or a datagram larger
  // than the peer takes fails at once.
  network::Task<Error> SendDatagram(std::span<const std::byte> data);
  network::Task<Result<network::Buffer>> ReceiveDatagram(Context ctx);
  // The largest datagram that fits one packet on the current path; 0
  // while the peer takes none. On the connection's executor.
  size_t MaxDatagramSize() const;

  // Closes with an application error code (any thread).
  void CloseWithError(uint64_t code, std::string reason = {});
  // Alive until it is closed by either side or times out.
  bool IsAlive() const { return !finished_.load(std::memory_order_acquire); }
  // Why it ended; empty while alive.
  Error Err() const;
  // Completes once the connection has ended.
  network::Task<void> WaitClosed();

  // The rate Brutal holds from now on, bytes per second (0: back to BBR).
  // False when the connection cannot use Brutal (not created for it, or
  // Brutal is unavailable here); it then stays on its controller. Any thread.
  bool SetSendRate(uint64_t bytes_per_second);
  // Reports how Brutal holds its rate to `sink` (see SetBrutalDebug); the
  // first sink stays. False as for SetSendRate.
  bool SetBrutalDebug(BrutalDebugSink sink);

  std::string Alpn() const { return alpn_; }
  // 0-RTT: whether this dial sent early data, and how the server took it
  // (known once the handshake is done).
  bool AttemptedEarlyData() const { return early_attempted_; }
  // The TLS session, for keying-material exporters; on the executor.
  gnutls_session_t TLSSession() const { return session_; }
  bool EarlyDataAccepted() const { return early_accepted_; }
  bool EarlyDataRejected() const { return early_rejected_; }
  // Completes once the handshake is done or it failed.
  network::Task<Error> HandshakeDone(Context ctx);
  bool Resumed() const { return resumed_; }
  bool IsServer() const { return server_; }
  network::Socksaddr RemoteAddr() const { return remote_; }
  network::Socksaddr LocalAddr() const;
  const network::Executor& GetExecutor() const { return ex_; }
  const Config& config() const { return config_; }

 private:
  friend class Endpoint;
  friend class Stream;
  Connection(std::shared_ptr<Endpoint> endpoint, Config config, bool server);

  // Set-up (on the executor).
  Error InitClient(const network::Socksaddr& remote, const ClientTLS& tls);
  Error InitServer(const network::Socksaddr& remote, const ngtcp2_pkt_hd& hd, const ServerTLS& tls);
  Error InitCommon(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void Start();  // spawns the writer, arms the timer

  // A datagram from the peer.
  void OnPacket(std::span<const std::byte> data, const network::Socksaddr& from);
  // Until the handshake is done, or 0-RTT keys are ready when `early`.
  network::Task<Error> WaitHandshake(Context ctx, bool early);
  // Ends it: wakes every waiter, forgets its IDs at the endpoint.
  void Finish(Error err);
  void FinishFromLibrary(int liberr);
  void CloseHere(uint64_t code, std::string reason, bool application);
  // Sends CONNECTION_CLOSE with `ccerr`.
  void SendClose(const ngtcp2_connection_close_error& ccerr);

  // The largest packet this connection writes.
  size_t PacketLimit() const;
  void ScheduleFlush();
  network::Task<void> WriteLoop();
  network::Task<Error> Flush();
  // Writes the next packet into `dest`: its size, 0 when nothing is due,
  // or -1 once the connection has ended.
  ngtcp2_ssize WriteOne(uint8_t* dest, size_t destlen, ngtcp2_path_storage& ps);
  // Sends the packets of `batch` (each `segment` bytes, the last maybe
  // shorter) and empties it.
  network::Task<Error> SendRun(network::Buffer& batch, size_t segment);
  void ArmTimer();
  // A wake-up of the timer (or of a poll): handles what is due.
  void OnExpiry(bool poll);
  network::Task<Result<StreamPtr>> Open(Context ctx, bool bidi, bool wait = true);
  network::Task<Result<StreamPtr>> Accept(Context ctx, bool bidi);
  void MarkSendable(Stream& s);
  void Consumed(Stream& s, size_t n);
  void StoreSession();

  ngtcp2_path Path(const network::Socksaddr& remote);
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  static const ngtcp2_callbacks& Callbacks(bool server);
  // Library callbacks.
  static int OnHandshakeCompleted(ngtcp2_conn*, void* user);
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                              size_t len, void* user, void* stream_user);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void* stream_user);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* stream_user);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* user, void* stream_user);
  static int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static int OnExtendMaxStreams(ngtcp2_conn*, uint64_t max, void* user);
  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void* stream_user);
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int OnNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int OnRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int OnRecvDatagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* user);
  static int OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int OnEarlyDataRejected(ngtcp2_conn*, void* user);
  static int OnTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user);
  static int OnTicket(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                      const gnutls_datum_t* msg);

  std::shared_ptr<Endpoint> endpoint_;
  network::Executor ex_;
  Config config_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  BrutalController* brutal_ = nullptr;  // the library's, freed with conn_
  std::mutex brutal_debug_mu_;          // one sink, whichever thread sets it
  std::unique_ptr<BrutalDebugSink> brutal_debug_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t client_creds_ = nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> server_creds_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const tls::PeerPolicy> policy_;
  const tls::PeerPolicy* policy_slot_ = nullptr;  // what the verifier reads
  SessionCachePtr sessions_;
  std::string session_key_;
  network::Socksaddr remote_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  std::vector<std::string> cids_;  // our IDs the endpoint routes to us

  std::unordered_map<int64_t, StreamPtr> streams_;
  std::deque<StreamPtr> send_list_;
  std::deque<StreamPtr> accept_bidi_, accept_uni_;
  Notifier accept_notify_, streams_notify_, handshake_notify_, datagram_notify_, closed_notify_;
  std::deque<network::Buffer> datagrams_in_, datagrams_out_;
  bool handshake_done_ = false;
  bool early_accepted_ = false, resumed_ = false, early_rejected_ = false;
  bool early_attempted_ = false, early_ready_ = false;
  std::string alpn_;

  boost::asio::steady_timer timer_;
  // When the pending wake-up of `timer_` is due; UINT64_MAX: none.
  ngtcp2_tstamp armed_ = UINT64_MAX;
  // A poll of a near expiry is queued on the executor.
  bool polling_ = false;
  Notifier flush_notify_;
  bool flush_pending_ = false;
  bool writer_running_ = false;
  std::atomic<bool> finished_{false};
  Error err_;
  mutable std::mutex err_mu_;
};

// A stable time stamp for the library, in nanoseconds.
uint64_t Now();

}  // namespace quorlane::quic
