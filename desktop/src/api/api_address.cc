#include "desktop/src/api/api_address.h"

#include <boost/url/parse.hpp>

namespace tamrik {

bool IsApiUrl(std::string_view text) {
  if (text.empty() || text.back() == '/') return false;
  auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme_id() != boost::urls::scheme::https || !url->has_authority() || url->encoded_host().empty() ||
      url->has_query()) {
    return false;
  }
  // A URL parser following the URL standard gives an address without a
  // path the path "/": an empty path counts the same.
  const auto path = url->encoded_path();
  return path.empty() || path == "/";
}

std::vector<std::string> StringList(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace tamrik
