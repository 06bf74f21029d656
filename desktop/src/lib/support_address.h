// The address of the service's live-support page, and the query-value
// encoding the service's addresses share.
#pragma once

#include <string>
#include <string_view>

namespace tamrik {

// `text` as one query value: every byte but the unreserved ones as %XX.
std::string PercentEncoded(const std::string& text);

// The support page's address for `ticket` in the UI language `lang`.
// The ticket is percent-encoded, so that whatever the service sends stays
// one query value.
std::string SupportAddress(const std::string& api_base, const std::string& ticket, std::string_view lang);

}  // namespace tamrik
