// The two ends of an inner stream above the session: the client's side
// reads the server's reply before the first data, the server's side writes
// it once the routed connection has been opened (or has failed).
#pragma once

#include "core/common/network/buffered_conn.h"
#include "core/transport/mux/frame.h"

namespace quorlane::mux {

class ClientStream final : public network::WrapperConn {
 public:
  explicit ClientStream(network::ConnPtr stream) : WrapperConn(network::BufferedConn::From(std::move(stream))) {
    // Copies read past the layer once the reply was read.
    layer_.reads_through = false;
  }
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> WaitReadable() override;

 private:
  network::Task<Error> ReadReply();
  bool replied_ = false;
};

class ServerStream final : public network::WrapperConn, public network::HandshakeReporter {
 public:
  // `stream`: the inner stream after its request was read.
  explicit ServerStream(network::ConnPtr stream) : WrapperConn(std::move(stream)) {
    // Copies write past the layer once the reply is out.
    layer_.writes_through = false;
    layer_.reporter = this;
  }
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> ReportHandshakeSuccess(network::HandshakePeer) override { return Reply(true, {}); }
  network::Task<Error> ReportHandshakeFailure(Error err) override;
  network::Task<Error> Reply(bool ok, std::string message);

 private:
  bool replied_ = false;
};

}  // namespace quorlane::mux
