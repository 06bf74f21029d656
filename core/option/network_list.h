// NetworkList: the networks ("tcp", "udp") a component serves, given as one
// text or a list. Empty means both.
#pragma once

#include <string>
#include <vector>

#include "core/common/json/codec.h"

namespace quorlane::option {

struct NetworkList {
  std::string value;  // the items joined by line feeds, in the order given

  // The networks; "tcp" and "udp" when empty.
  std::vector<std::string> Build() const;
  bool operator==(const NetworkList&) const = default;
};

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::NetworkList> {
  static Error Read(const Value& v, option::NetworkList& out, DecodeState& state);
  // One item as the bare text, several as a list.
  static Result<Value> Write(const option::NetworkList& n, EncodeState&);
  static bool IsEmpty(const option::NetworkList& n) { return n.value.empty(); }
};

}  // namespace quorlane::json
