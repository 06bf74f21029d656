/*
 * Reads the direct outbound into a local record and stores it only once all checks have passed.
 */
#include "core/option/direct.h"

namespace quorlane::option {

Error DirectOutboundOptions::DecodeJSON(const json::Value& value, json::DecodeState&) {
  json::DecodeState inner = json::DecodeState::Plain(true);
  DirectOutboundOptions read;
  if (Error e = json::ReadRecord(value, read, inner)) return e;
  // ReadRecord can succeed and still leave an error here.
  if (inner.first_soft) return inner.first_soft;
  if (!read.override_address.empty() || read.override_port != 0) return Error::New(kDirectOverrideRemoved);
  *this = std::move(read);
  return {};
}

}  // namespace quorlane::option
