// Feeds arbitrary HTTP/3 requests (method, path, authority and header
// fields cut from the input at NUL bytes) to the Hysteria2 server's reading
// of an authentication: only a POST of /auth to "hysteria" counts, the
// password is the one field's value whatever it holds, and the announced
// rate is a number or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/protocol/hysteria2/wire/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (raw[i] == 0)
      parts.emplace_back();
    else
      parts.back().push_back(static_cast<char>(raw[i]));
  }
  while (parts.size() < 3) parts.emplace_back();
  quorlane::quic::http3::Request r;
  r.method = parts[0];
  r.path = parts[1];
  r.authority = parts[2];
  for (size_t i = 3; i + 1 < parts.size(); i += 2) r.headers.emplace_back(parts[i], parts[i + 1]);
  auto auth = quorlane::hysteria2::ReadAuthRequest(r);
  bool should = r.method == "POST" && r.path == "/auth" && r.authority == "hysteria";
  if (auth.valid != should) std::abort();
  if (!auth.valid && (!auth.password.empty() || auth.client_rx != 0)) std::abort();
  quorlane::hysteria2::ServerConfig config;
  config.send_bps = size;
  uint64_t rate = quorlane::hysteria2::ServerSendRate(config, auth.client_rx);
  if (rate > auth.client_rx || (config.send_bps && rate > config.send_bps)) std::abort();
  return 0;
}
