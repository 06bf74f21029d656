// Checks of a gateway list before it is stored or rendered.
#pragma once

#include <vector>

#include "core/common/error.h"
#include "helper/gateway_record.h"

namespace corvane {

// The first problem of the list, or an empty error.
quorlane::Error ValidateGateways(const std::vector<GatewaySpec>& gateways);

// Position of the gateway that a selection names (effective name first,
// then plain tag, gateway by gateway); -1 when none does.
int FindSelected(const std::vector<GatewaySpec>& gateways, const std::string& selection);

}  // namespace corvane
