#include "core/protocol/naive/inbound.h"

namespace quorlane::naive {

Result<std::unique_ptr<HTTP3Server>> ListenHTTP3(Context, adapter::LoggerPtr, std::shared_ptr<listener::Listener>,
                                                 std::shared_ptr<Inbound>, tls::TLSServerConfigPtr,
                                                 const option::NaiveInboundOptions&) {
  return Error::New("HTTP/3 is not served yet");
}

}  // namespace quorlane::naive
