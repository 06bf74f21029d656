// The management API's cache file: per server path, the totals, the
// per-user counters and the users with their keys. Keys are stored sealed
// with the machine's data-protection key; a key written in the clear by an
// older file is still read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "core/service/ssmapi/traffic.h"

namespace quorlane::ssmapi {

struct EndpointCache {
  Figures global{};
  std::map<std::string, Figures> user_figures;
  std::map<std::string, std::string> users;  // name to key
};
using Cache = std::map<std::string, EndpointCache>;

// The file's text, two-space indented, every object in ascending key order.
// Sealing takes a fresh nonce each time, so the unsealed text (`seal`
// false, never written) is what tells whether anything changed.
Result<std::string> EncodeCache(const Cache& cache, bool seal = true);

struct DecodedCache {
  Cache cache;
  // Users whose sealed key this machine cannot open; they are left out.
  Error unsealed;
  // Some key was written in the clear: the next save seals it.
  bool clear_keys = false;
};
// Fails only when the text is no cache document.
Result<DecodedCache> DecodeCache(std::string_view text);

}  // namespace quorlane::ssmapi
