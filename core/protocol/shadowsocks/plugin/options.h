// The option text of a SIP003 plugin: key=value pairs joined by ";", a key
// alone meaning "1", and a backslash making the next character ordinary.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"

namespace quorlane::sip003 {

// Each option's values in the order they appeared.
class Args {
 public:
  // The first value, when the option is there with one.
  std::optional<std::string> Get(const std::string& key) const;
  void Add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }
  const std::map<std::string, std::vector<std::string>>& Values() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Fails with `empty key in ""` or `nothing following final escape in "..."`.
Result<Args> ParsePluginOptions(std::string_view text);

}  // namespace quorlane::sip003
