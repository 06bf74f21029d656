// The desktop's readers of outside JSON: a page call's message and the
// gateway push's arguments, and the client configuration's routing and
// detection lists with its API addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/src/lib/gateway_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tamrik::Json parsed = tamrik::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;

  tamrik::Invocation call;
  call.command = "vpn_set_gateways";
  call.args = parsed.is_object() && parsed.contains("args") && parsed["args"].is_object() ? parsed["args"]
                                                                                          : tamrik::Json::object();
  (void)tamrik::DecodeGateways(call);
  (void)tamrik::ArgOptionalString(call, "selected");
  (void)tamrik::ArgBool(call, "connect");
  (void)tamrik::ArgInteger(call, "gatewayId");

  std::vector<std::string> addresses;
  if (parsed.is_object() && parsed.contains("api_endpoints") && parsed["api_endpoints"].is_array()) {
    for (const auto& address : parsed["api_endpoints"]) {
      if (address.is_string()) addresses.push_back(address.get<std::string>());
    }
  }
  (void)tamrik::BuildRemoteConfig(parsed, addresses);
  return 0;
}
