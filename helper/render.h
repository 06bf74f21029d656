// Turning a configuration template and the stored gateways into the
// document the core runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"
#include "helper/gateway_record.h"

namespace corvane {

// Fills "{{WORK_DIR}}" and "{{GEO_DIR}}" with the paths, backslashes turned
// into forward slashes and escaped for the inside of a JSON string.
std::string ExpandTemplate(std::string_view text, std::string_view work_dir, std::string_view geo_dir);

// The rule-set directory: `geo_dir` when given, else "geo" in the work dir.
std::string GeoDirFor(const std::string& work_dir, const std::string& geo_dir);

// Replaces the template outbound tagged `proxy_tag` by a selector over one
// outbound per gateway and applies the routing additions. `remote` may be
// null (no routing settings).
quorlane::Result<std::string> RenderConfig(std::string_view expanded, const std::vector<GatewaySpec>& gateways,
                                           const std::string& selection, const RemoteConfig* remote,
                                           const std::string& proxy_tag);

// Replaces the value of every "password" member, at any depth, by "***".
quorlane::Result<std::string> RedactPasswords(std::string_view document);

}  // namespace corvane
