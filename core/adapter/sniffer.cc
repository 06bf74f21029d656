#include "core/adapter/sniffer.h"

#include <atomic>

namespace quorlane::adapter {
namespace {
SnifferTable& Table() {
  static SnifferTable table;
  return table;
}
constinit std::atomic<uint64_t> stream_sniff_rereads{0};
}  // namespace

void SetSnifferTable(const SnifferTable& table) { Table() = table; }
const SnifferTable& Sniffers() { return Table(); }

const Error& ErrSniffNeedMoreData() {
  static const Error& err = *new Error(Error::New("need more data"));
  return err;
}

void CountStreamSniffReread() { stream_sniff_rereads.fetch_add(1, std::memory_order_relaxed); }
uint64_t StreamSniffRereads() { return stream_sniff_rereads.load(std::memory_order_relaxed); }

}  // namespace quorlane::adapter
