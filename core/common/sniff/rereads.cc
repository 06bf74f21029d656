/*
 * Keeps one process-wide count of rereads; relaxed order makes each increment atomic but orders no
 * other memory access.
 */
#include "core/common/sniff/rereads.h"

#include <atomic>

namespace quorlane::sniff {
namespace {
constinit std::atomic<uint64_t> stream_sniff_rereads{0};
}  // namespace

void CountStreamSniffReread() { stream_sniff_rereads.fetch_add(1, std::memory_order_relaxed); }
uint64_t StreamSniffRereads() { return stream_sniff_rereads.load(std::memory_order_relaxed); }

}  // namespace quorlane::sniff
