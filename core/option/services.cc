/*
 * Reads the resolved service's record through a temporary and writes it from a copy, so a failed
 * read changes nothing and writing leaves the filled-in defaults in place.
 */
#include "core/option/services.h"

namespace quorlane::option {
namespace {

const Address kResolvedListen = boost::asio::ip::make_address_v4("127.0.0.53");
constexpr uint16_t kResolvedPort = 53;

}  // namespace

Error ResolvedServiceOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  json::DecodeState inner = state.Fresh(true);
  ResolvedServiceOptions read;
  if (Error e = json::ReadRecord(value, read, inner)) return e;
  // Soft errors gathered by the inner state also fail the read, before *this is touched.
  if (inner.first_soft) return inner.first_soft;
  if (!read.listen) read.listen = AddressValue{kResolvedListen};
  // An explicit port 0 becomes 53 too.
  if (read.listen_port == 0) read.listen_port = kResolvedPort;
  *this = std::move(read);
  return {};
}

Result<json::Value> ResolvedServiceOptions::EncodeJSON(json::EncodeState& state) const {
  ResolvedServiceOptions written = *this;
  if (written.listen && written.listen->addr == kResolvedListen) written.listen.reset();
  if (written.listen_port == kResolvedPort) written.listen_port = 0;
  return json::WriteRecord(written, state);
}

}  // namespace quorlane::option
