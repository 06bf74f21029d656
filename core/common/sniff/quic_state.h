// What the QUIC sniffer keeps in a flow's Findings while a ClientHello
// spread over several Initial datagrams is incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlane::sniff {

struct QUICSniffState {
  struct Fragment {
    uint64_t offset;
    std::vector<std::byte> payload;
  };
  // In the order the next reassembly appends them.
  std::vector<Fragment> fragments;
};

}  // namespace quorlane::sniff
