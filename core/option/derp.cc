/*
 * Reads and writes the two DERP values that accept a short form beside the object: a bare URL text
 * and a bare port number. Both decoders fill a local record and move it over *this only on
 * success, so a failed read or a null leaves the old value in place. The encoders use the short
 * form only when nothing else is set.
 */
#include "core/option/derp.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/option/codec_util.h"

namespace quorlane::option {

bool DERPVerifyClientURLOptions::ServerIsDomain() const {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return false;
  return parsed->host_type() == boost::urls::host_type::name && !parsed->encoded_host().empty();
}

Error DERPVerifyClientURLOptions::DecodeJSON(const json::Value& v, json::DecodeState& state) {
  if (v.is_null()) return {};
  DERPVerifyClientURLOptions out;
  if (v.is_string())
    out.url = v.get<std::string>();
  else if (Error e = ReadObject(v, out, state, false))
    return e;
  *this = std::move(out);
  return {};
}

Result<json::Value> DERPVerifyClientURLOptions::EncodeJSON(json::EncodeState& state) const {
  if (TakeDialerOptions() == DialerOptions{}) return json::Value(url);
  return json::WriteRecord(*this, state);
}

Error DERPSTUNListenOptions::DecodeJSON(const json::Value& v, json::DecodeState& state) {
  if (v.is_null()) return {};
  DERPSTUNListenOptions out;
  if (v.is_number()) {
    json::DecodeState inner = state.Fresh(true);
    if (Error e = json::Decode(v, out.listen_port, inner)) return e;
    out.enabled = true;
  } else if (Error e = ReadObject(v, out, state, false)) {
    return e;
  }
  *this = std::move(out);
  return {};
}

Result<json::Value> DERPSTUNListenOptions::EncodeJSON(json::EncodeState& state) const {
  ListenOptions only_port;
  only_port.listen_port = listen_port;
  // The flag has to be on: a disabled listener with port 3478 written as a bare 3478 would be read
  // back as enabled.
  if (enabled && TakeListenOptions() == only_port) return json::Value(listen_port);
  return json::WriteRecord(*this, state);
}

}  // namespace quorlane::option
