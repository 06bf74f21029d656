// The benchmark's floor relay: SOCKS5 on `socks` and a port forward on
// `forward` to 127.0.0.1:`target`, served until the process is killed.
#pragma once

#include <cstdint>

namespace bench {

int FloorRelayMain(uint16_t socks, uint16_t forward, uint16_t target);

}  // namespace bench
