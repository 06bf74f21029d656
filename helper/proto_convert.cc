/*
 * Copies gateway and routing records field by field between the protobuf messages and the helper's
 * own structs, in both directions. No value is checked or changed here, so bad entries convert
 * without an error and are left to the validators. A field that one direction skips is lost
 * silently on a round trip, so a new field belongs in both functions of its pair.
 */
#include "helper/proto_convert.h"

namespace corvane {
namespace {

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

void FromVector(const std::vector<std::string>& in, google::protobuf::RepeatedPtrField<std::string>* out) {
  // Assign replaces whatever the field held, so the result is exactly `in`, with order and
  // duplicates kept.
  out->Assign(in.begin(), in.end());
}

}  // namespace

GatewaySpec FromProto(const tamrik::GatewaySpec& in) {
  GatewaySpec g;
  g.tag = in.tag();
  g.address = in.address();
  g.port = in.port();
  g.password = in.password();
  g.sni = in.sni();
  g.line = in.line();
  g.outbound_patch = in.outbound_patch();
  return g;
}

tamrik::GatewaySpec ToProto(const GatewaySpec& in) {
  tamrik::GatewaySpec g;
  g.set_tag(in.tag);
  g.set_address(in.address);
  g.set_port(in.port);
  g.set_password(in.password);
  g.set_sni(in.sni);
  g.set_line(in.line);
  g.set_outbound_patch(in.outbound_patch);
  return g;
}

// Repeated fields have no presence in protobuf: a list that was never set and one set empty both
// arrive as an empty vector.
RemoteConfig FromProto(const tamrik::RemoteConfig& in) {
  RemoteConfig r;
  r.api_hosts = ToVector(in.api_hosts());
  r.direct_domain_suffix = ToVector(in.direct_domain_suffix());
  r.direct_ip_cidr = ToVector(in.direct_ip_cidr());
  r.proxy_domain_suffix = ToVector(in.proxy_domain_suffix());
  r.proxy_ip_cidr = ToVector(in.proxy_ip_cidr());
  r.refused_markers = ToVector(in.refused_markers());
  r.unreachable_markers = ToVector(in.unreachable_markers());
  r.unreachable_after = in.unreachable_after();
  r.window_seconds = in.window_seconds();
  return r;
}

tamrik::RemoteConfig ToProto(const RemoteConfig& in) {
  tamrik::RemoteConfig r;
  FromVector(in.api_hosts, r.mutable_api_hosts());
  FromVector(in.direct_domain_suffix, r.mutable_direct_domain_suffix());
  FromVector(in.direct_ip_cidr, r.mutable_direct_ip_cidr());
  FromVector(in.proxy_domain_suffix, r.mutable_proxy_domain_suffix());
  FromVector(in.proxy_ip_cidr, r.mutable_proxy_ip_cidr());
  FromVector(in.refused_markers, r.mutable_refused_markers());
  FromVector(in.unreachable_markers, r.mutable_unreachable_markers());
  r.set_unreachable_after(in.unreachable_after);
  r.set_window_seconds(in.window_seconds);
  return r;
}

}  // namespace corvane
