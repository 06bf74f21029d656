/*
 * Holds one process-wide sniffer table, replaced by plain assignment without a lock, so the set
 * must finish before other threads read.
 */
#include "core/adapter/sniffer.h"

namespace quorlane::adapter {
namespace {
SnifferTable& Table() {
  static SnifferTable table;
  return table;
}
}  // namespace

void SetSnifferTable(const SnifferTable& table) { Table() = table; }
const SnifferTable& Sniffers() { return Table(); }

const Error& ErrSniffNeedMoreData() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static const Error& err = *new Error(Error::New("need more data"));
  return err;
}

}  // namespace quorlane::adapter
