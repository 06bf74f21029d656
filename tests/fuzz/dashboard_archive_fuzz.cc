// Feeds arbitrary bytes to the dashboard archive reader: it never fails
// other than with an error, and every file it would write lies inside the
// dashboard directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/experimental/clashapi/dashboard_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorlane::clashapi::PlannedFile;
  size_t total = 0;
  (void)quorlane::clashapi::ReadArchive(
      std::span(data, size), [&](const PlannedFile& file, std::span<const uint8_t> piece, bool) -> quorlane::Error {
        const std::string& path = file.path;
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos)
          std::abort();
        if (path == ".." || path.starts_with("../") || path.find("/../") != std::string::npos ||
            path.ends_with("/.."))
          std::abort();
        // Highly compressed entries are cut short: the reader is what is tested.
        total += piece.size();
        if (total > (1u << 20)) return quorlane::Error::New("enough");
        return {};
      });
  return 0;
}
