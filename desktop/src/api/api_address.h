// What makes a text an API base address, and the string elements of a
// JSON list, as every reader of the client configuration takes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrik {

// True for an absolute https URL with a host, no path beyond "/", no query
// and no final "/" in the text (a port, user information or a fragment
// does not matter).
bool IsApiUrl(std::string_view text);

// The string elements of a JSON array, in order; anything that is not an
// array gives an empty list.
std::vector<std::string> StringList(const nlohmann::ordered_json& value);

}  // namespace tamrik
