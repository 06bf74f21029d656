/*
 * Finds an API base address that answers and sends one request through it. TryApiAddresses works
 * through the addresses held by ApiState, then asks BootstrapApiAddresses for fresh ones, which
 * are fetched from the bootstrap URLs and stored back in the same state. Any HTTP response ends
 * the search, an error status included; only a transport failure moves it on.
 */
#include "desktop/src/api/request_loop.h"

#include <algorithm>
#include <iostream>

#include "desktop/src/api/api_address.h"

namespace tamrik {
namespace {

// The base address without the user information of its URL, for a log
// line that must not carry credentials.
std::string Redacted(const std::string& address) {
  const size_t start = address.find("://");
  if (start == std::string::npos) return address;
  const size_t host = start + 3;
  const size_t end = address.find_first_of("/?#", host);
  // The search for '@' runs backwards from the end of the authority, so one in the path is ignored
  // and a password that contains '@' is still removed whole: "u:p@q@host" becomes "host".
  const size_t at = address.rfind('@', end == std::string::npos ? address.size() : end);
  if (at == std::string::npos || at < host) return address;
  return address.substr(0, host) + address.substr(at + 1);
}

}  // namespace

std::optional<std::vector<std::string>> BootstrapApiAddresses(ApiState& state) {
  std::optional<std::vector<std::string>> urls = state.BootstrapUrlsDue();
  if (!urls) return std::nullopt;
  for (const std::string& url : *urls) {
    HttpRequest request;
    request.url = url;
    auto response = HttpSend(request);
    if (!response.ok()) continue;
    Json document = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    // The status is not looked at: an error page that is not JSON is dropped here, and JSON
    // without valid addresses just below.
    if (document.is_discarded()) continue;
    std::vector<std::string> kept;
    if (document.is_object() && document.contains("api_endpoints")) {
      for (std::string& address : StringList(document["api_endpoints"])) {
        if (IsApiUrl(address)) kept.push_back(std::move(address));
      }
    }
    if (kept.empty()) continue;
    std::cerr << "api: " << kept.size() << " addresses from " << Redacted(url) << std::endl;
    state.SetBootstrapAddresses(kept);
    return kept;
  }
  return std::nullopt;
}

quorlane::Result<HttpResponse> TryApiAddresses(ApiState& state, const std::string& op, bool post,
                                               const std::string& path, const std::optional<std::string>& token,
                                               const std::optional<Json>& body) {
  std::vector<std::string> tried;
  std::string last_error = "no API address to try";
  HttpRequest request;
  request.post = post;
  request.bearer = token;
  if (body) request.json_body = body->dump();
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> candidates;
    if (pass == 0) {
      candidates = state.ApiAddresses();
    } else if (auto learned = BootstrapApiAddresses(state)) {
      candidates = std::move(*learned);
    }
    for (const std::string& candidate : candidates) {
      // If A and B fail and the bootstrap names B and C, the second pass sends only to C. When no
      // bootstrap is due, that pass has no candidates and the last error stands.
      if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) continue;
      tried.push_back(candidate);
      request.url = candidate + path;
      auto response = HttpSend(request);
      if (!response.ok()) {
        last_error = response.error().Text();
        std::cerr << "api: " << Redacted(candidate) << " unreachable: " << last_error << std::endl;
        continue;
      }
      state.RememberApiAddress(candidate);
      return std::move(*response);
    }
  }
  return quorlane::Error::New(op + ": " + last_error);
}

}  // namespace tamrik
