// The client side of multiplexing: an outbound's streams and UDP flows
// share sessions opened through the outbound's own protocol dialer.
#pragma once

#include <mutex>
#include <vector>

#include "core/adapter/registries.h"
#include "core/common/network/dialer.h"
#include "core/transport/mux/session.h"

namespace quorlane::mux {

struct ClientOptions {
  Protocol protocol = Protocol::kH2mux;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  bool brutal = false;
  uint64_t receive_bps = 0;  // asked of the server with brutal
};

class Client final : public network::Dialer {
 public:
  Client(network::DialerPtr dialer, adapter::LoggerPtr logger, ClientOptions options)
      : dialer_(std::move(dialer)), logger_(std::move(logger)), options_(options) {}
  ~Client() override { Close(); }

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // Closes the sessions; later calls open new ones.
  void Reset();
  // Closes the sessions for good.
  void Close();
  // Sessions open now (tests).
  size_t Sessions();

 private:
  // A new stream carrying `request`, on a session chosen by the placement rule.
  network::Task<Result<StreamPtr>> OpenStream(const Context& ctx, const StreamRequest& request);
  // The session for a new stream, or null when a new one must be opened.
  SessionPtr Choose();
  network::Task<Result<SessionPtr>> OpenSession(const Context& ctx);
  network::Task<Error> BrutalExchange(Session& session);

  network::DialerPtr dialer_;
  adapter::LoggerPtr logger_;
  ClientOptions options_;
  std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  bool closed_ = false;
  bool opening_ = false;
  std::vector<Waiter*> open_waiters_;
};

}  // namespace quorlane::mux
