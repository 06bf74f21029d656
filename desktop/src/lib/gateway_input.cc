/*
 * Turns loosely typed JSON into the protobuf messages of a gateway push. DecodeGateways is strict:
 * each record goes through DecodeGateway and SetField, and the first bad length, field or type
 * ends the whole decode with an error tied to the "gateways" argument. BuildRemoteConfig is
 * lenient and has no error to return: addresses without a usable host are skipped and unusable
 * counts become 0. The two share no state, so they may be called in either order.
 */
#include "desktop/src/lib/gateway_input.h"

#include "desktop/src/api/api_address.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

namespace tamrik {
namespace {

constexpr std::string_view kRecordName = "struct GatewayInput";
// The order matters: array records are matched to these names by position, and SetField switches
// on the same index. The required names come first, so a new optional field belongs at the end,
// with its own case in SetField and a new upper bound in the length message.
constexpr const char* kFields[] = {"tag", "address", "port", "password", "sni", "line", "outbound_patch"};
constexpr size_t kRequiredFields = 5;

quorlane::Result<std::string> TextField(const Json& value, std::string_view field) {
  if (!value.is_string()) {
    return quorlane::Error::New("invalid type: " + TypeName(value) + ", expected a string (field `" +
                                std::string(field) + "` of " + std::string(kRecordName) + ")");
  }
  return value.get<std::string>();
}

// Accepts the full u32 range: 4294967295 passes, 4294967296 and -1 give "invalid value", while
// 80.5 and the string "80" give "invalid type".
quorlane::Result<std::uint32_t> PortField(const Json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  // is_number_integer is also true for unsigned values, so those are excluded here. What remains
  // is a number stored as signed, which can still be non-negative when the JSON was built from a
  // C++ int.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= 0xFFFFFFFF) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  const bool number = value.is_number_integer() || value.is_number_unsigned();
  return quorlane::Error::New(std::string(number ? "invalid value: " : "invalid type: ") + TypeName(value) +
                              ", expected u32 (field `port` of " + std::string(kRecordName) + ")");
}

// Sets field `index` of `gateway` from `value`.
quorlane::Error SetField(tamrik::GatewaySpec& gateway, size_t index, const Json& value) {
  // The port is the one field that is not text, so it must be handled before the string conversion
  // the other fields share.
  if (index == 2) {
    QL_ASSIGN_OR_RETURN(const std::uint32_t port, PortField(value));
    gateway.set_port(port);
    return {};
  }
  QL_ASSIGN_OR_RETURN(std::string text, TextField(value, kFields[index]));
  switch (index) {
    case 0:
      gateway.set_tag(std::move(text));
      break;
    case 1:
      gateway.set_address(std::move(text));
      break;
    case 3:
      gateway.set_password(std::move(text));
      break;
    case 4:
      gateway.set_sni(std::move(text));
      break;
    case 5:
      gateway.set_line(std::move(text));
      break;
    // Index 6, outbound_patch. DecodeGateway keeps the index below the size of kFields, so nothing
    // else lands here.
    default:
      gateway.set_outbound_patch(std::move(text));
      break;
  }
  return {};
}

quorlane::Result<tamrik::GatewaySpec> DecodeGateway(const Json& entry) {
  tamrik::GatewaySpec gateway;
  if (entry.is_array()) {
    // Only trailing values can be left out: six values set line and leave outbound_patch unset,
    // while four or eight are refused before a field is read.
    if (entry.size() < kRequiredFields || entry.size() > std::size(kFields)) {
      return quorlane::Error::New("invalid length " + std::to_string(entry.size()) + ", expected " +
                                  std::string(kRecordName) + " with 5 to 7 elements");
    }
    for (size_t i = 0; i < entry.size(); ++i) QL_RETURN_IF_ERROR(SetField(gateway, i, entry[i]));
    return gateway;
  }
  if (!entry.is_object()) {
    return quorlane::Error::New("invalid type: " + TypeName(entry) + ", expected " + std::string(kRecordName));
  }
  // Walks the known names, not the entry's keys, so unknown keys are ignored and the first error
  // follows the order of kFields: with tag and port both missing, the message names tag.
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const auto found = entry.find(kFields[i]);
    if (found == entry.end()) {
      if (i < kRequiredFields) {
        return quorlane::Error::New("missing field `" + std::string(kFields[i]) + "`");
      }
      // An absent optional key leaves the field unset. A key that is present with null is not
      // absent and fails in TextField.
      continue;
    }
    QL_RETURN_IF_ERROR(SetField(gateway, i, *found));
  }
  return gateway;
}

// The value at `path` below the document's top level, or null.
const Json& At(const Json& document, std::initializer_list<const char*> path) {
  // Static because a reference to it is returned. Other results point into `document`, which must
  // therefore outlive them.
  static const Json kNull;
  const Json* at = &document;
  for (const char* key : path) {
    // Stops a path that breaks halfway: with {"routing": 5}, the step to "direct" finds a number
    // and gives null.
    if (!at->is_object()) return kNull;
    const auto found = at->find(key);
    if (found == at->end()) return kNull;
    at = &*found;
  }
  return *at;
}

void AddStrings(const Json& value, google::protobuf::RepeatedPtrField<std::string>* out) {
  for (std::string& text : StringList(value)) out->Add(std::move(text));
}

// A count: a JSON integer from 0 to 4294967295, else 0.
std::uint32_t Count(const Json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const std::int64_t n = value.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(n);
  }
  // Reached by -1, 2.5, "3", null and 4294967296 alike, so a missing setting and a written 0 look
  // the same to the receiver.
  return 0;
}

// The host of an API address as a URL writes it, brackets removed; empty
// when the address does not parse or has no host.
std::string ApiHost(const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  // Both checks are needed: "example:443" does parse, but as scheme "example" with no authority.
  if (!url || !url->has_authority()) return {};
  std::string host = url->host_type() == boost::urls::host_type::name ? url->host_name() : url->host();
  if (url->host_type() == boost::urls::host_type::name) {
    // Host names ignore case, so lowering them lets the duplicate check in BuildRemoteConfig
    // compare plain strings.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  // An IPv6 host comes with its brackets, so "[::1]" becomes "::1". An empty host also gives npos
  // here and ends as an empty result.
  const size_t first = host.find_first_not_of('[');
  if (first == std::string::npos) return {};
  host.erase(0, first);
  host.erase(host.find_last_not_of(']') + 1);
  return host;
}

}  // namespace

quorlane::Result<std::vector<tamrik::GatewaySpec>> DecodeGateways(const Invocation& call) {
  const auto found = call.args.find("gateways");
  if (found == call.args.end()) {
    return ArgError(call, "gateways", "command " + call.command + " missing required key gateways");
  }
  if (!found->is_array()) {
    return ArgError(call, "gateways", "invalid type: " + TypeName(*found) + ", expected a sequence");
  }
  std::vector<tamrik::GatewaySpec> gateways;
  gateways.reserve(found->size());
  for (const Json& entry : *found) {
    auto gateway = DecodeGateway(entry);
    // All or nothing: records already decoded are dropped with the bad one, so a push never
    // carries part of the page's list.
    if (!gateway.ok()) return ArgError(call, "gateways", gateway.error().Text());
    gateways.push_back(std::move(gateway).value());
  }
  return gateways;
}

// A null `config` is accepted: every path lookup then gives null and both counts are 0, while the
// hosts still come from `addresses`.
tamrik::RemoteConfig BuildRemoteConfig(const Json& config, const std::vector<std::string>& addresses) {
  tamrik::RemoteConfig remote;
  for (const std::string& address : addresses) {
    std::string host = ApiHost(address);
    if (host.empty()) continue;
    const auto& hosts = remote.api_hosts();
    // Keeps the first occurrence and the order of `addresses`. Two addresses that differ only in
    // port or path add one host.
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) remote.add_api_hosts(std::move(host));
  }
  AddStrings(At(config, {"routing", "direct", "domain_suffix"}), remote.mutable_direct_domain_suffix());
  AddStrings(At(config, {"routing", "direct", "ip_cidr"}), remote.mutable_direct_ip_cidr());
  AddStrings(At(config, {"routing", "proxy", "domain_suffix"}), remote.mutable_proxy_domain_suffix());
  AddStrings(At(config, {"routing", "proxy", "ip_cidr"}), remote.mutable_proxy_ip_cidr());
  AddStrings(At(config, {"detection", "refused_markers"}), remote.mutable_refused_markers());
  AddStrings(At(config, {"detection", "unreachable_markers"}), remote.mutable_unreachable_markers());
  remote.set_unreachable_after(Count(At(config, {"detection", "unreachable_after"})));
  remote.set_window_seconds(Count(At(config, {"detection", "window_seconds"})));
  return remote;
}

}  // namespace tamrik
