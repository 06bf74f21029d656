/*
 * Decides from the client hello which server implementation takes a connection. One that offers
 * the outer form of ECH goes to an EngineServerConn, and anything else goes to the server built by
 * the supplied maker. Construction reads nothing; HandshakeContext starts the work, runs Dispatch
 * once and keeps the outcome. The bytes consumed while deciding are handed on, directly or through
 * a ReplayConn, because the chosen side must see the hello from its first byte. That side is
 * adopted before its handshake, and PassThrough follows only a success.
 */
#include "core/transport/tls/ech_server_conn.h"

#include <algorithm>

#include "core/common/log/logger.h"
#include "core/common/network/replay.h"
#include "core/common/tls/ech_server.h"
#include "core/common/tls/client_hello.h"
#include "core/transport/tls/engine_server_conn.h"
#include "core/transport/tls/forwarding_conn.h"
#include "core/transport/tls/hello_collector.h"

namespace quorlane::tls {

using network::Task;

bool OffersOuterECH(std::span<const uint8_t> hello_message) {
  ClientHello hello;
  // A hello that doesn't parse counts as one without ECH, so the replayed server gets to answer
  // it.
  if (hello.ParseHandshake(std::as_bytes(hello_message))) return false;
  const auto& types = hello.extension_types;
  if (std::find(types.begin(), types.end(), tlsengine::kExtEncryptedClientHello) == types.end()) return false;
  auto ext = tlsengine::ReadEchClientExtension(tlsengine::ByteSpan(hello_message.data(), hello_message.size()));
  return ext.ok() && ext->has_value() && (*ext)->type == 0;
}

namespace {

class ECHServerConn final : public ForwardingTLSConn {
 public:
  ECHServerConn(network::ConnPtr raw, std::shared_ptr<const tlsengine::ServerConfig> engine,
                ReplayedServerMaker replayed, adapter::LoggerPtr logger)
      : ForwardingTLSConn(std::move(raw)),
        engine_(std::move(engine)),
        replayed_(std::move(replayed)),
        logger_(std::move(logger)) {}

  Task<Error> HandshakeContext(Context ctx) override {
    // Once the first call has finished, later ones return its result without touching the
    // connection; a second read would find the hello gone.
    if (done_) co_return result_;
    done_ = true;
    if (ctx.Done()) {
      result_ = Wrap("tls: handshake", ctx.Err());
      co_return result_;
    }
    result_ = co_await Dispatch(std::move(ctx));
    co_return result_;
  }

 private:
  Task<Error> Dispatch(Context ctx) {
    HandshakeBound bound(ctx, raw_);
    HelloCollector hello;
    HelloCollector::Status status = HelloCollector::kMore;
    std::vector<std::byte> buf(16 * 1024);
    Error read_err;
    while (status == HelloCollector::kMore) {
      auto n = co_await raw_->Read(buf);
      if (!n) {
        read_err = n.error();
        break;
      }
      status = hello.Add(std::span<const std::byte>(buf.data(), *n));
    }
    // Still kMore here means that the read failed or the stream ended before the hello was whole,
    // so neither server is started.
    if (status == HelloCollector::kMore) {
      if (read_err.Is(ErrEOF())) read_err = Wrap("tls: handshake", ErrEOF());
      co_return bound.Finish(std::move(read_err));
    }
    // The message is inspected before TakeRaw hands over the collected bytes. A status other than
    // kDone skips the engine and takes the replay path with what was read.
    if (status == HelloCollector::kDone && OffersOuterECH(hello.message())) {
      auto inner = std::make_shared<EngineServerConn>(raw_, *engine_, hello.TakeRaw());
      Adopt(inner);
      Error err = bound.Finish(co_await inner->HandshakeContext(ctx));
      if (!err) {
        const auto state = inner->State();
        if (logger_ && state.ech_accepted) logger_->Debug("ECH accepted for server name ", state.server_name);
        PassThrough();
      }
      co_return err;
    }
    (void)bound.Finish({});
    auto raw = hello.TakeRaw();
    std::vector<network::Buffer> held;
    held.push_back(network::Buffer::Copy(std::as_bytes(std::span(raw))));
    // The replayed server reads the held bytes first and then goes on with raw_, as if nothing had
    // been consumed.
    auto made = replayed_(std::make_shared<network::ReplayConn>(raw_, std::move(held)));
    if (!made) co_return made.error();
    Adopt(*made);
    if (Error err = co_await inner_->HandshakeContext(std::move(ctx))) co_return err;
    PassThrough();
    co_return Error{};
  }

  std::shared_ptr<const tlsengine::ServerConfig> engine_;
  ReplayedServerMaker replayed_;
  adapter::LoggerPtr logger_;
  bool done_ = false;
  Error result_;
};

}  // namespace

TLSConnPtr NewECHServerConn(network::ConnPtr raw, std::shared_ptr<const tlsengine::ServerConfig> engine,
                            ReplayedServerMaker replayed, adapter::LoggerPtr logger) {
  return std::make_shared<ECHServerConn>(std::move(raw), std::move(engine), std::move(replayed), std::move(logger));
}

}  // namespace quorlane::tls
