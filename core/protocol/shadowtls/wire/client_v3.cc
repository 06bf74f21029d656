// The client of version 3. Its TLS client reads the connection through a
// tap that learns the server random from the ServerHello and unmasks the
// application data the ShadowTLS server tagged; data without that tag means
// the handshake did not pass through a server that knows the password.
#include <cstring>

#include "core/protocol/shadowtls/wire/handshake_tap.h"
#include "core/protocol/shadowtls/wire/service.h"
#include "core/protocol/shadowtls/wire/v3_conn.h"

namespace quorlane::shadowtls {

namespace {

class V3HandshakeTap final : public HandshakeTapConn {
 public:
  V3HandshakeTap(std::shared_ptr<network::BufferedConn> conn, std::string_view password)
      : HandshakeTapConn(conn), conn_(std::move(conn)), password_(password) {}

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (detached_) co_return ErrClosed();
    if (out.empty()) co_return size_t{0};
    while (at_ == record_.size()) {
      auto h = co_await ReadRecord(*conn_, record_);
      if (!h) co_return h.error();
      at_ = 0;
      Process(*h);
    }
    size_t n = std::min(out.size(), record_.size() - at_);
    std::memcpy(out.data(), record_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  network::Task<Error> WaitReadable() override {
    if (at_ < record_.size()) co_return Error{};
    co_return co_await upstream_->WaitReadable();
  }

  const std::optional<ServerRandom>& random() const { return random_; }
  bool hijacked() const { return hijacked_; }
  // The masked handshake's HMAC as far as it went: the leftovers of the
  // handshake server that arrive later carry its next tags.
  const std::optional<StreamHmac>& masked() const { return masked_; }

 private:
  void Process(const RecordHeader& h) {
    if (!random_) {
      if (auto facts = ReadServerHello(record_)) {
        random_ = facts->random;
        masked_ = V3Hmac(password_, *random_, "");
        mask_ = V3MaskKey(password_, *random_);
      }
      return;
    }
    if (h.type != kApplicationData || hijacked_) return;
    auto frame = std::span(record_).subspan(kRecordHeaderLength);
    if (frame.size() < kV3TagSize) {
      hijacked_ = true;
      return;
    }
    V3Tag seen;
    std::memcpy(seen.data(), frame.data(), seen.size());
    auto payload = frame.subspan(kV3TagSize);
    StreamHmac tried = *masked_;
    tried.Update(payload);
    if (tried.Tag() != seen) {
      hijacked_ = true;
      return;
    }
    masked_ = tried;
    ApplyMask(mask_, payload);
    record_.erase(record_.begin() + kRecordHeaderLength, record_.begin() + kRecordHeaderLength + kV3TagSize);
    PutRecordHeader(std::span(record_).first<kRecordHeaderLength>(),
                    {h.type, h.version, static_cast<uint16_t>(h.length - kV3TagSize)});
  }

  std::shared_ptr<network::BufferedConn> conn_;
  std::string password_;
  std::vector<std::byte> record_;
  size_t at_ = 0;
  bool hijacked_ = false;
  std::optional<ServerRandom> random_;
  std::optional<StreamHmac> masked_;
  std::array<std::byte, 32> mask_{};
};

}  // namespace

network::Task<Result<network::ConnPtr>> ClientHandshakeV3(Context ctx, network::ConnPtr conn,
                                                          const std::string& password, const TLSHandshake& handshake) {
  auto buffered = std::make_shared<network::BufferedConn>(conn, kRecordBufferSize);
  auto tap = std::make_shared<V3HandshakeTap>(buffered, password);
  Error err = co_await handshake(std::move(ctx), tap);
  tap->Detach();
  if (!err && !tap->random()) err = Error::New("shadowtls: no server random in the handshake");
  if (!err && tap->hijacked()) err = Error::New("shadowtls: the handshake did not come through the ShadowTLS server");
  if (err) {
    (void)conn->Close();
    co_return err;
  }
  const ServerRandom& random = *tap->random();
  co_return network::ConnPtr(std::make_shared<V3Conn>(std::move(buffered), 0, V3Hmac(password, random, "S"),
                                                      V3Hmac(password, random, "C"), tap->masked()));
}

}  // namespace quorlane::shadowtls
