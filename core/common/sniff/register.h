// Puts this build's sniffers into the router's sniffer table.
#pragma once

namespace quorlane::sniff {

void RegisterSniffers();

}  // namespace quorlane::sniff
