/*
 * Holds back the protocol's answer until the routing outcome is reported or a first write needs
 * it. Writes and reports all go through Answer, whose answered_ flag lets one encoded answer out;
 * later calls return at once without error.
 */
#include "core/common/network/answering_conn.h"

namespace quorlane::network {

AnsweringConn::AnsweringConn(ConnPtr stream, Encode encode) : WrapperConn(std::move(stream)), encode_(encode) {
  // Copies must not write past this layer while the answer is owed; Answer lifts this.
  layer_.writes_through = false;
  layer_.reporter = this;
}

Task<Error> AnsweringConn::Write(std::span<const std::byte> data) {
  if (Error e = co_await Answer(true, {})) co_return e;
  co_return co_await upstream_->Write(data);
}

Task<Error> AnsweringConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (Error e = co_await Answer(true, {})) co_return e;
  co_return co_await upstream_->WriteBuffers(data);
}

Task<Error> AnsweringConn::ReportHandshakeFailure(Error err) {
  Error answered = co_await Answer(false, err.Text());
  (void)upstream_->Close();
  co_return answered;
}

Task<Error> AnsweringConn::Answer(bool ok, std::string message) {
  if (answered_) co_return Error{};
  answered_ = true;
  layer_.writes_through.store(true, std::memory_order_release);
  std::vector<std::byte> wire = encode_(ok, std::move(message));
  co_return co_await upstream_->Write(wire);
}

}  // namespace quorlane::network
