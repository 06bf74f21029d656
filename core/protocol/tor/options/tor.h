// Record of the Tor outbound.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/option/dialer.h"

namespace quorlane::option {

struct TorOutboundOptions : DialerOptions {
  std::string executable_path;
  std::vector<std::string> extra_args;
  std::string data_directory;
  std::map<std::string, std::string> torrc;  // extra torrc lines, option to value

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Field("executable_path", executable_path);
    v.Field("extra_args", extra_args);
    v.Field("data_directory", data_directory);
    v.Field("torrc", torrc);
  }
};

}  // namespace quorlane::option
