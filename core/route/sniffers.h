// Puts this build's sniffers into the router's sniffer table. Each entry
// runs a sniffer of core/common/sniff over the flow's record: the record's
// protocol, domain, client and sniff state go into the sniffer's Findings
// and come back out, whatever the sniffer answers (a sniffer that needs
// more data may already have named the protocol).
#pragma once

namespace quorlane::route {

void RegisterSniffers();

}  // namespace quorlane::route
