// The front end's files, embedded in the program as brotli streams and
// served to the window from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/result.h"

namespace tamrik {

// One embedded file: its path from the root ("/index.html") and its bytes
// as one brotli stream, both in the program's read-only data.
struct EmbeddedAsset {
  std::string_view path;
  const std::uint8_t* data;
  std::size_t size;
};

// A file ready to serve.
struct ServedAsset {
  std::string path;  // the stored path that answered
  std::string content_type;
  std::string body;  // decompressed
};

class AssetStore {
 public:
  AssetStore() = default;
  explicit AssetStore(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The stored entry for a path in stored form ("/index.html"), or null.
  const EmbeddedAsset* Find(std::string_view stored_path) const;

  // Resolves a requested path to a stored file: a trailing "/" dropped,
  // percent-decoded, then the name, name + ".html", name + "/index.html" and
  // finally "index.html" are tried. Fails only when none of them is stored.
  quorlane::Result<ServedAsset> Serve(std::string_view request_path) const;

  std::span<const EmbeddedAsset> assets() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// Percent-decodes `path`; byte sequences that are not valid UTF-8 become
// U+FFFD.
std::string PercentDecodePath(std::string_view path);

// The content type implied by a file name's extension.
std::string_view ContentTypeFor(std::string_view path);

// Decompresses one whole brotli stream.
quorlane::Result<std::string> BrotliDecompress(std::span<const std::uint8_t> stream);

}  // namespace tamrik
