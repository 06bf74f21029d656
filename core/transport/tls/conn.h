// TLSConn: a TLS client or server connection over any stream connection of
// the core, so counters, fragmenting writers and other layers underneath
// keep working. OpenSSLConn is the one on OpenSSL: the records it seals are
// written from the library's own buffer (no copy of ours on the bulk path);
// received records are read straight out of one pooled buffer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/buffer.h"
#include "core/common/network/conn.h"
#include "core/common/network/stream_transform.h"
#include "core/common/tls/crypto.h"
#include "core/transport/tls/ossl.h"
#include "core/transport/tls/owned_records.h"
#include "core/transport/tls/record_tally.h"
#include "core/transport/tls/verify.h"

namespace quorlane::tls {

struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;
  bool negotiated_protocol_is_mutual = true;
  std::string server_name;
  std::vector<std::vector<uint8_t>> peer_certificates;  // DER, leaf first
  bool ech_accepted = false;
};

// How long an orderly close of a server connection waits for the peer to
// take its close_notify and to end its own side.
inline constexpr std::chrono::seconds kOrderlyCloseLimit{2};

// A handshake refused because the server did not take Encrypted Client
// Hello; the connection's ECHRetryConfigs may hold what it offered instead.
const Error& ErrECHRejected();

// What callers of a TLS connection use, whichever engine drives it. It
// publishes itself as a record layer that a flow cannot leave unless its
// engine says otherwise.
class TLSConn : public network::Conn, public network::RecordLayer {
 public:
  TLSConn() { layer_.records = this; }
  bool CanHandOver() const override { return false; }
  size_t PendingOpened() const override { return 0; }
  network::Buffer TakeUnread() override { return {}; }
  void KeepRecordBoundaries() override {}
  network::Conn* RecordConn() const override { return NetConn(); }
  // The configurations a server that refused ECH offered (an
  // ECHConfigList); empty otherwise.
  virtual std::vector<uint8_t> ECHRetryConfigs() const { return {}; }
  // Runs the handshake unless it already ran; ends early with the
  // context's error when `ctx` ends. The upstream is not closed on failure.
  virtual network::Task<Error> HandshakeContext(Context ctx) = 0;
  virtual bool HandshakeComplete() const = 0;
  virtual ConnectionState State() const = 0;
  // The connection the records travel on.
  virtual network::Conn* NetConn() const = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// After a TLS 1.3 handshake, a copy that asks for the connection's
// transforms takes its records over from the library (OwnedRecords): the
// library never touches them again, and every later read, write and close
// of the connection goes through the records taken over.
class OpenSSLConn final : public TLSConn,
                          public network::ResetOnClose,
                          public network::ProtocolNegotiator,
                          public network::TransformingConn {
 public:
  // A certificate made for one handshake when the library asks for one
  // (the self-signed server); runs off the I/O thread. Gets the name the
  // client sent.
  using CertificateMaker = std::function<Result<KeyPair>(const std::string& server_name)>;

  // `ssl` is set up for its role; `owner` keeps what it points into alive.
  OpenSSLConn(network::ConnPtr upstream, SSLPtr ssl, std::shared_ptr<const PeerPolicy> policy,
              std::shared_ptr<const void> owner);
  ~OpenSSLConn() override;

  network::Task<Error> HandshakeContext(Context ctx) override;
  bool HandshakeComplete() const override { return handshake_done_ && !handshake_error_; }
  ConnectionState State() const override;
  // The application protocol of State(), without the rest.
  std::string NegotiatedProtocol() const override;
  network::Conn* NetConn() const override { return upstream_.get(); }
  SSL* ssl() const { return ssl_.get(); }
  // A flow whose peer stops sealing after a record and writes to the
  // socket below instead takes over here: the bytes received past the last
  // record the library took are the first of its unsealed bytes.
  bool CanHandOver() const override { return true; }
  size_t PendingOpened() const override;
  network::Buffer TakeUnread() override { return std::move(in_); }
  void KeepRecordBoundaries() override { one_record_per_read_ = true; }

  void SetCertificateMaker(CertificateMaker maker) { maker_ = std::move(maker); }
  // Used by the library hooks of one handshake.
  void SetPolicy(std::shared_ptr<const PeerPolicy> policy, std::shared_ptr<const void> owner);
  const PeerPolicy* Policy() const { return policy_.get(); }
  void SetVerifyError(Error err) { verify_error_ = std::move(err); }
  static OpenSSLConn* FromSSL(const SSL* ssl);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WaitReadable() override;
  // A server connection whose handshake succeeded closes in order: its
  // close_notify, the end of its write direction, then the peer's rest is
  // read and dropped until the peer ends too (so the peer is not reset
  // over bytes it sent last), all within kOrderlyCloseLimit and on the
  // connection's own thread. Any other connection, and one told to reset,
  // closes the upstream at once.
  Error Close() override;
  // Resets instead of closing in order; passed on to the upstream's layer.
  void SetResetOnClose() override;
  bool ResetsOnClose() const override { return reset_on_close_.load(std::memory_order_acquire); }
  network::Socksaddr LocalAddr() const override { return upstream_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return upstream_->RemoteAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return upstream_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return upstream_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return upstream_->GetExecutor(); }
  bool CanCloseWrite() const override { return upstream_->CanCloseWrite(); }
  // Sends close_notify, then ends the upstream's write direction.
  Error CloseWrite() override;

  // Copies over the plain socket beneath open and seal the records
  // themselves once the library has handed them over; none while that
  // cannot be done (TLS 1.2, a flow that keeps record boundaries, I/O or
  // bytes the library still owes).
  network::StreamTransform* ReadTransform(network::TcpConn*& socket) override;
  network::StreamTransform* WriteTransform(network::TcpConn*& socket) override;

  // The BIO's side, called by the library from inside SSL_* calls: a
  // count, 0 at the end of the stream, -1 to be asked again later.
  long BioRead(char* out, size_t len);
  long BioWrite(const char* data, size_t len);
  // The library's key log: an application traffic secret as it comes
  // into use, noted with the records its direction carried before it.
  void NoteSecret(std::string_view line);
  // A key update the library sent or received: its record state moved
  // where this connection cannot follow, so the records stay with it.
  void NoteKeysMoved() { keys_moved_ = true; }
  // The library asks for the handshake's certificate: 1 when installed,
  // -1 to be asked again once it is made, 0 when making it failed.
  int ProvideCertificate();

 private:
  network::Task<Error> Handshake();
  network::Task<Error> EnsureHandshake();
  // Reads more ciphertext from the upstream into the input buffer.
  network::Task<Error> Fill();
  // Writes what the library queued outside an application write.
  network::Task<Error> FlushQueued();
  network::Task<Error> UpstreamWrite(std::span<const std::byte> data);
  network::Task<Error> MakeCertificate();
  // The close of Close, on the connection's thread.
  void CloseOnOwnThread();
  // A task of its own, holding the connection until it has run.
  static network::Task<void> CloseInOrder(std::shared_ptr<OpenSSLConn> self);
  Error LibraryError(int code, const char* op);
  // The records, taken over from the library when they can be.
  OwnedRecords* TakeRecords();
  network::Task<Result<size_t>> OwnedRead(std::span<std::byte> out);
  network::Task<Error> OwnedWrite(std::span<const std::byte> data);

  network::ConnPtr upstream_;
  SSLPtr ssl_;
  std::shared_ptr<const PeerPolicy> policy_;
  std::shared_ptr<const void> owner_;
  std::shared_ptr<const void> previous_owner_;  // its callbacks may still run
  CertificateMaker maker_;
  std::shared_ptr<std::optional<Result<KeyPair>>> made_;

  network::Buffer in_;
  bool eof_ = false;
  // The end or failure met while a read went on past its first record.
  Error deferred_read_;
  bool one_record_per_read_ = false;
  bool streaming_ = false;
  // Bytes the library wrote outside an application write (handshake,
  // alerts); copied, as they are small and rare.
  std::vector<std::byte> queued_;
  // An application record the library is waiting to see written: the
  // write goes out from the library's own buffer.
  const char* stash_ = nullptr;
  size_t stash_len_ = 0;
  bool stash_written_ = false;
  bool in_app_write_ = false;
  bool writing_ = false;
  bool app_writing_ = false;  // inside Write
  bool reading_ = false;      // waiting on the upstream for ciphertext
  std::atomic<bool> closed_{false};
  std::atomic<bool> reset_on_close_{false};

  // Wakes coroutines that wait for the handshake or the upstream writer.
  struct Waiters {
    std::unique_ptr<boost::asio::steady_timer> timer;
    network::Task<void> Wait(const network::Executor& executor);
    void WakeAll();
  };
  Waiters handshake_waiters_;
  Waiters write_waiters_;

  // The records each direction carried, and where each application
  // traffic secret came into use among them.
  RecordTally in_tally_;
  RecordTally out_tally_;
  struct TrafficMark {
    tlsengine::Secret secret;
    uint64_t base = 0;
    bool set = false;
  };
  TrafficMark read_mark_;
  TrafficMark write_mark_;
  bool keys_moved_ = false;
  std::unique_ptr<OwnedRecords> owned_;
  // A copy seals this connection's records: its clean end sends the
  // close_notify (CloseWrite), a failed one none.
  bool copy_writes_ = false;

  bool handshake_started_ = false;
  bool handshake_done_ = false;
  Error handshake_error_;
  Error verify_error_;
};

// Bounds a handshake over `conn` by `ctx`: the context's deadline, and its
// end, become the connection's read and write deadlines until Finish.
class HandshakeBound {
 public:
  HandshakeBound(const Context& ctx, const network::ConnPtr& conn);
  ~HandshakeBound();
  HandshakeBound(const HandshakeBound&) = delete;
  HandshakeBound& operator=(const HandshakeBound&) = delete;
  // Clears the deadlines and returns `err`, told as the context's end or
  // deadline when that is what stopped the handshake.
  Error Finish(Error err);

 private:
  const Context& ctx_;
  network::ConnPtr conn_;
  Context::Clock::time_point deadline_;
  bool has_deadline_ = false;
  std::shared_ptr<bool> active_;
  Context::Registration registration_;
};

// Makes a connection with `make` and runs its handshake within
// `limit` (or the caller's context, when that ends first).
network::Task<Result<TLSConnPtr>> HandshakeWithin(Context ctx, std::chrono::steady_clock::duration limit,
                                                  Result<TLSConnPtr> made);

// Makes the SSL object of a new connection bound to a TLSConn's BIO; the
// BIO is attached by OpenSSLConn itself.
SSLPtr NewSSL(SSL_CTX* ctx);

// The library's verification hook that runs the shared verifier with the
// connection's policy; installed on every context of this layer.
int VerifyCallback(X509_STORE_CTX* store_ctx, void* arg);

// Runs `work` on the process's pool for CPU-heavy tasks and resumes on the
// caller's executor.
network::Task<void> RunOffThread(std::function<void()> work);

}  // namespace quorlane::tls
