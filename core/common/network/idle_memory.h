// Gives back the memory a burst of connections leaves behind once most of
// them have closed. The event loop keeps the record of every socket it
// ever watched for reuse until it ends, each thread keeps freed buffers
// for its next reads, the connection slabs keep one empty slab per size
// class, and the heap keeps the free pages between
// live blocks; after a burst of thousands of connections that is several
// megabytes held for connections that may never come again.
#pragma once

#include <cstddef>
#include <functional>

namespace quorlane::network {

class IoPool;

// Frees the event loops' records of closed sockets and the pooled buffers
// kept on every thread of `pool`, then unmaps the empty spare slabs and returns the heap's free
// pages. Returns at once: the work runs on the pool's threads, and `done`,
// when given, is called with the number of socket records freed once it
// is over. Costs a few milliseconds, so it is for rare use.
void ReleaseIdleConnectionMemory(IoPool& pool, std::function<void(size_t freed)> done = nullptr);

}  // namespace quorlane::network
