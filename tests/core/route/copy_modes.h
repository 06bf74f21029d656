// The ways the connection manager can copy between two plain sockets, for
// tests that run each behaviour over all of them.
#pragma once

#include <string>
#include <vector>

#include "core/common/network/copy.h"

namespace quorlane::nettest {

enum class CopyMode { kTwoThreads, kSplice, kBuffers };

inline const std::vector<CopyMode>& AllCopyModes() {
  static const std::vector<CopyMode> modes = {CopyMode::kTwoThreads, CopyMode::kSplice, CopyMode::kBuffers};
  return modes;
}

inline network::CopyOptions CopyOptionsFor(CopyMode mode) {
  network::CopyOptions options;
  options.split = mode == CopyMode::kTwoThreads;
  options.splice = mode == CopyMode::kSplice;
  return options;
}

inline std::string CopyModeName(CopyMode mode) {
  switch (mode) {
    case CopyMode::kTwoThreads:
      return "two threads";
    case CopyMode::kSplice:
      return "splice";
    case CopyMode::kBuffers:
      return "buffers";
  }
  return "?";
}

}  // namespace quorlane::nettest
