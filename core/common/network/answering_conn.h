// A server's end of a proxied stream whose client waits for the answer to
// its request: the answer is written once the router reports that the
// routed connection opened or failed (a HandshakeReporter), or at the
// latest before the first bytes written back. A failure answers with the
// error's text and closes the stream.
#pragma once

#include <string>
#include <vector>

#include "core/common/network/conn.h"

namespace quorlane::network {

class AnsweringConn final : public WrapperConn, public HandshakeReporter {
 public:
  // The protocol's answer for success or for the failure's text.
  using Encode = std::vector<std::byte> (*)(bool ok, std::string message);
  AnsweringConn(ConnPtr stream, Encode encode);

  Task<Error> Write(std::span<const std::byte> data) override;
  Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  Task<Error> ReportHandshakeSuccess(HandshakePeer) override { return Answer(true, {}); }
  Task<Error> ReportHandshakeFailure(Error err) override;
  bool ClientWaitsForReply() const override { return true; }

 private:
  Task<Error> Answer(bool ok, std::string message);
  Encode encode_;
  bool answered_ = false;
};

}  // namespace quorlane::network
