// The configuration's debug section: the process-wide debug HTTP server and
// runtime settings. Applied at every core creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/error.h"
#include "core/option/options.h"

namespace quorlane::kellu {

// Replaces (or stops) the debug HTTP server, applies the runtime settings
// and refuses the legacy "oom_killer" key, in that order.
Error ApplyDebugOptions(const option::DebugOptions& options);

// The soft memory limit from "memory_limit" (two thirds of it), 0 when
// none was set. Memory figures are reported against it.
uint64_t SoftMemoryLimit();

// Where the running debug HTTP server listens, if one runs.
std::optional<boost::asio::ip::tcp::endpoint> DebugServerEndpoint();

}  // namespace quorlane::kellu
