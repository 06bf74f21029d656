// Copies between plain sockets write on the process's I/O threads, which
// open on first use and grow in number with load. They are all opened
// before any test runs, so that tests counting descriptors see only what
// the test itself opened.
#include <gtest/gtest.h>

#include "core/common/network/io_pool.h"

namespace quorlane::network {
namespace {

class IoPoolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& pool = IoPoolFromContext(Context::Background());
    pool.Reserve(pool.MaxSize());
  }
};

[[maybe_unused]] ::testing::Environment* const kIoPool = ::testing::AddGlobalTestEnvironment(new IoPoolEnvironment);

}  // namespace
}  // namespace quorlane::network
