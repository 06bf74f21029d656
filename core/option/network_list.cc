/*
 * Reads a network list from JSON into one string joined by line feeds, and splits it again for use
 * and for writing.
 */
#include "core/option/network_list.h"

#include "core/option/codec_util.h"

namespace quorlane::option {

std::vector<std::string> NetworkList::Build() const {
  // Needed before the loop, which would turn an empty value into one empty item.
  if (value.empty()) return {"tcp", "udp"};
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = value.find('\n', start);
    // For "tcp\nudp" the first pass takes "tcp" and moves start to 4; the second finds no line
    // feed, and substr stops at the end with "udp".
    out.push_back(value.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::NetworkList>::Read(const Value& v, option::NetworkList& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::vector<std::string> items;
  if (v.is_array()) {
    for (const auto& item : v) {
      std::string name;
      if (Error e = option::ReadText(item, name, state)) return e;
      items.push_back(std::move(name));
    }
  } else {
    std::string name;
    if (Error e = option::ReadText(v, name, state)) return e;
    items.push_back(std::move(name));
  }
  std::string joined;
  for (const auto& item : items) {
    if (item != "tcp" && item != "udp") return Error::New("unknown network: " + item);
    if (!joined.empty()) joined += '\n';
    joined += item;
  }
  // Set once every item has passed; an empty array stores the empty value, meaning both networks.
  out.value = std::move(joined);
  return {};
}

Result<Value> Codec<option::NetworkList>::Write(const option::NetworkList& n, EncodeState&) {
  auto items = n.Build();
  if (items.size() == 1) return Value(items.front());
  Value list = Value::array();
  for (auto& item : items) list.push_back(std::move(item));
  return list;
}

}  // namespace quorlane::json
