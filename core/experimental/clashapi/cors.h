// The cross-origin layer in front of every route: it answers preflight
// requests itself and marks the replies of the others.
#pragma once

#include <string>
#include <vector>

#include "core/experimental/clashapi/exchange.h"

namespace quorlane::clashapi {

class CrossOrigin {
 public:
  // An empty list allows every origin; "*" does too, and an entry with one
  // "*" inside matches by the text before and after it.
  CrossOrigin(std::vector<std::string> allowed_origins, bool allow_private_network);

  // Adds the layer's headers to the exchange's replies. True when the
  // request was a preflight, which the caller answers with 200 and no body.
  bool Apply(Exchange& exchange) const;

 private:
  bool OriginAllowed(const std::string& origin) const;

  bool all_origins_ = false;
  std::vector<std::string> origins_;                            // exact, lower case
  std::vector<std::pair<std::string, std::string>> wildcards_;  // prefix, suffix
  bool allow_private_network_ = false;
};

}  // namespace quorlane::clashapi
