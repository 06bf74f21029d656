// The record layer of a TLS 1.3 connection once the library has handed it
// over after the handshake: records are sealed and opened here with the
// traffic secrets the handshake derived, from the sequence numbers the
// library reached. The library's connection object allows one thread at a
// time; here each direction is used by one thread at a time, so a copy can
// open records on one thread while another seals, each beside the system
// calls of its own copy. The directions share only the flag of a key
// update the peer asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "core/common/network/buffer.h"
#include "core/common/network/stream_transform.h"
#include "core/common/result.h"
#include "core/common/tls/record.h"
#include "core/common/tls/record_buffers.h"
#include "core/common/tls/suite.h"

namespace quorlane::tls {

class OwnedRecords {
 public:
  // A direction's traffic secret and the number of records already
  // protected with it.
  struct Keys {
    tlsengine::Secret secret;
    uint64_t sequence = 0;
  };
  // `unread`: received bytes past the last record the library took;
  // `opened`: plaintext the library opened that no read has taken.
  OwnedRecords(const tlsengine::Suite& suite, const Keys& read, const Keys& write, network::Buffer unread,
               std::vector<std::byte> opened);
  ~OwnedRecords();
  OwnedRecords(const OwnedRecords&) = delete;
  OwnedRecords& operator=(const OwnedRecords&) = delete;

  // Receiving: bytes from the socket go into InputSpace.
  std::span<std::byte> InputSpace();
  void Commit(size_t n) { in_.Extend(n); }
  // Opened bytes, or received bytes that may hold a record, wait here.
  bool HoldsInput() const { return !pending_.empty() || (in_ && !in_.IsEmpty()); }
  // Opens what is held into `out`: the bytes put there, or 0 when a read
  // must come first. After the peer's close_notify, once everything before
  // it was handed out: ErrEOF. A failure after some bytes waits for the
  // next call.
  Result<size_t> Open(std::span<std::byte> out);
  // The same from the caller's received bytes `in` (`used` of them taken)
  // after what is held: whole records open straight from `in` into `out`,
  // only a record cut off by the end of `in` is copied aside.
  Result<size_t> OpenFrom(std::span<std::byte> in, std::span<std::byte> out, size_t& used);
  // The peer's close_notify was taken and everything before it handed out.
  bool Ended() const { return closed_ && pending_.empty(); }
  void ReleaseIdleInput();

  // Sending: `data` sealed as application records behind what `out` holds.
  void Seal(std::span<const std::byte> data, std::vector<std::byte>& out);
  // The close_notify alert, once; false when it went out already.
  bool SealCloseNotify(std::vector<std::byte>& out);

  // The directions as copies drive them: the opener reads into the held
  // input; the sealer has plaintext read into the places of whole records
  // and seals them there.
  network::StreamTransform& Opener() { return opener_; }
  network::StreamTransform& Sealer() { return sealer_; }

 private:
  // What an opened record of another type than application data asks.
  Error TakeControl(const tlsengine::Opened& opened);
  // Opens the whole record `record` into `dst`; false on a failure, kept
  // in `failed_`.
  bool OpenRecord(tlsengine::MutableByteSpan record, uint8_t* dst, tlsengine::Opened& opened);
  size_t TakePending(std::span<std::byte> out);
  // The plaintext of each record a copy's slot of `slot` bytes holds.
  static size_t RecordPayload(size_t slot);
  // A key update the peer asked for goes out before the next record:
  // UpdateOwed takes the request, SealUpdate seals the answer at `at` and
  // returns its size.
  bool UpdateOwed();
  size_t SealUpdate(uint8_t* at);
  void NextWriteKey();

  class OpenerTransform final : public network::StreamTransform {
   public:
    explicit OpenerTransform(OwnedRecords& r) : r_(r) {}
    std::span<std::byte> InputSpace() override { return r_.InputSpace(); }
    void Commit(size_t n) override { r_.Commit(n); }
    Result<Output> Produce(std::span<std::byte> out) override;
    Result<Output> ProduceFrom(std::span<std::byte> in, std::span<std::byte> out, size_t at, size_t& used) override;
    void ReleaseIdle() override { r_.ReleaseIdleInput(); }
    bool Ended() const override { return r_.Ended(); }

   private:
    OwnedRecords& r_;
  };
  class SealerTransform final : public network::StreamTransform {
   public:
    explicit SealerTransform(OwnedRecords& r) : r_(r) {}
    void ReleaseIdle() override {}
    bool TurnsInPlace() const override { return true; }
    size_t InputParts(std::span<std::byte> out, std::span<iovec> parts) override;
    Output ProduceInPlace(std::span<std::byte> out, size_t n) override;

   private:
    OwnedRecords& r_;
  };

  tlsengine::HashId hash_;
  tlsengine::Aead aead_;

  // Receiving side.
  tlsengine::RecordCipher read_;
  tlsengine::Secret read_secret_;
  network::Buffer in_;
  std::vector<std::byte> opened_;   // what the library had opened
  std::span<std::byte> pending_;    // opened bytes not handed out yet
  tlsengine::HandshakeInput handshake_;
  tlsengine::Bytes message_;
  bool closed_ = false;
  Error failed_;

  // Sending side.
  tlsengine::RecordCipher write_;
  tlsengine::Secret write_secret_;
  bool close_sent_ = false;

  // The peer asked for a key update: the sending side answers with its own.
  std::atomic<bool> update_owed_{false};

  OpenerTransform opener_{*this};
  SealerTransform sealer_{*this};
};

}  // namespace quorlane::tls
