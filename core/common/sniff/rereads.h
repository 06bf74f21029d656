// How often a stream sniff has found the bytes read so far incomplete and
// gone back to read on. A test that splits a client's first bytes waits for
// this to move before it sends the rest, so that the rest arrives in a read
// of its own.
#pragma once

#include <cstdint>

namespace quorlane::sniff {

void CountStreamSniffReread();
uint64_t StreamSniffRereads();

}  // namespace quorlane::sniff
