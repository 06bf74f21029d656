// The network manager: follows the machine's interfaces and network state.
#pragma once

#include "core/adapter/lifecycle.h"

namespace quorlane::adapter {

class NetworkManager : public Lifecycle {};

}  // namespace quorlane::adapter
