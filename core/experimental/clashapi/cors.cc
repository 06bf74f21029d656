/*
 * Checks a request's origin, method and headers against the allowed sets and writes the matching
 * reply headers. The constructor sorts the configured origins into exact texts and prefix-suffix
 * pairs in lower case, and OriginAllowed lowers the request's origin before comparing. Apply ties
 * these together: it returns true for a preflight, allowed or not, and false for a request that
 * should go on to its route.
 */
#include "core/experimental/clashapi/cors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quorlane::clashapi {
namespace {

constexpr std::array<std::string_view, 5> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};
// Kept in lower case, because the lookup lowers the requested name first.
constexpr std::array<std::string_view, 3> kHeaders{"content-type", "authorization", "origin"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool MethodAllowed(std::string_view method) {
  std::string upper = Upper(method);
  // OPTIONS passes although kMethods, the list of ordinary methods, does not hold it.
  if (upper == "OPTIONS") return true;
  return std::find(kMethods.begin(), kMethods.end(), upper) != kMethods.end();
}

// The requested header names, split at commas; false when one is not allowed.
bool HeadersAllowed(std::string_view list, std::vector<std::string>& names) {
  // Blank pieces are skipped and names keep the client's spelling: "Content-Type, ,Origin" yields
  // "Content-Type" and "Origin". An empty list is allowed and yields no names.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view name = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty()) continue;
    if (std::find(kHeaders.begin(), kHeaders.end(), Lower(name)) == kHeaders.end()) return false;
    names.emplace_back(name);
  }
  return true;
}

}  // namespace

CrossOrigin::CrossOrigin(std::vector<std::string> allowed_origins, bool allow_private_network)
    : allow_private_network_(allow_private_network) {
  if (allowed_origins.empty()) allowed_origins.push_back("*");
  for (const auto& entry : allowed_origins) {
    std::string origin = Lower(entry);
    // The remaining entries can be ignored, since OriginAllowed tests this flag before the lists.
    if (origin == "*") {
      all_origins_ = true;
      break;
    }
    // Splits at the first star: "app*.test" becomes the prefix "app" and the suffix ".test".
    auto star = origin.find('*');
    if (star != std::string::npos)
      wildcards_.emplace_back(origin.substr(0, star), origin.substr(star + 1));
    else
      origins_.push_back(origin);
  }
}

bool CrossOrigin::OriginAllowed(const std::string& origin) const {
  if (all_origins_) return true;
  std::string lower = Lower(origin);
  if (std::find(origins_.begin(), origins_.end(), lower) != origins_.end()) return true;
  // The length test keeps prefix and suffix from sharing characters: for "ab*ba" the origin "aba"
  // fits both ends, but has 3 characters where 4 are needed.
  for (const auto& [prefix, suffix] : wildcards_)
    if (lower.size() >= prefix.size() + suffix.size() && lower.starts_with(prefix) && lower.ends_with(suffix))
      return true;
  return false;
}

bool CrossOrigin::Apply(Exchange& exchange) const {
  const Request& request = exchange.request();
  http::fields& out = exchange.ReplyHeaders();
  std::string origin(request[http::field::origin]);
  bool has_origin = request.find(http::field::origin) != request.end();

  bool preflight = request.method() == http::verb::options &&
                   request.find(http::field::access_control_request_method) != request.end();
  if (preflight) {
    // Set before any refusal, so that caches keep refused and granted answers apart as well.
    out.insert(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    // A refused preflight still counts as answered; the browser sees the refusal in the missing
    // allow headers.
    if (!has_origin || !OriginAllowed(origin)) return true;
    std::string_view method = request[http::field::access_control_request_method];
    if (!MethodAllowed(method)) return true;
    std::vector<std::string> names;
    if (!HeadersAllowed(request[http::field::access_control_request_headers], names)) return true;
    out.insert(http::field::access_control_allow_origin, all_origins_ ? "*" : origin);
    out.insert(http::field::access_control_allow_methods, Upper(method));
    if (!names.empty()) {
      std::string joined;
      for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
      out.insert(http::field::access_control_allow_headers, joined);
    }
    if (allow_private_network_ && request["Access-Control-Request-Private-Network"] == "true")
      out.insert("Access-Control-Allow-Private-Network", "true");
    out.insert(http::field::access_control_max_age, "300");
    return true;
  }

  // A refused origin does not stop an ordinary request: it still reaches its route, and only the
  // allow header is left out.
  out.insert(http::field::vary, "Origin");
  if (has_origin && OriginAllowed(origin) && MethodAllowed(request.method_string()))
    out.insert(http::field::access_control_allow_origin, all_origins_ ? "*" : origin);
  return false;
}

}  // namespace quorlane::clashapi
