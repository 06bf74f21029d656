/*
 * Turns a requested page path into a decompressed file from the embedded table. Serve drives the
 * rest: it decodes the path, looks up candidate names with Find, inflates the entry found and
 * labels it by its stored name. The store holds only a span, so the table behind it must outlive
 * the store.
 */
#include "desktop/src/lib/asset_store.h"

#include <brotli/decode.h>

#include <memory>

#include "core/common/utf8.h"

namespace tamrik {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies valid sequences whole and puts U+FFFD for a byte that starts none, then moves on by that
// one byte, so reading resumes at the next valid character.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = quorlane::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string PercentDecodePath(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // An escape needs two more characters: for "%41" at i = 0 the test is 2 < 3, and the byte is 4
    // * 16 + 1 = 65, "A". A "%" without two hex digits after it is kept as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += path[i];
  }
  // UTF-8 is checked only once all escapes are decoded, since one character may span several of
  // them, as in "%C3%A9".
  return ReplaceInvalidUtf8(raw);
}

std::string_view ContentTypeFor(std::string_view path) {
  // The dot is sought in the last path part alone, so "/v1.2/readme" has no extension. The
  // comparison is case-sensitive.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

quorlane::Result<std::string> BrotliDecompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return quorlane::Error::New("brotli: out of memory");
  std::string out;
  size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::uint8_t buffer[16384];
  while (true) {
    size_t avail_out = sizeof(buffer);
    std::uint8_t* next_out = buffer;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Each round may fill only part of the buffer. A result that asks for more output matches none
    // of the tests below and loops with the buffer emptied.
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return quorlane::Error::New("brotli: trailing bytes after the stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return quorlane::Error::New("brotli: truncated stream");
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      return quorlane::Error::New(std::string("brotli: ") +
                                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

const EmbeddedAsset* AssetStore::Find(std::string_view stored_path) const {
  for (const EmbeddedAsset& asset : assets_) {
    if (asset.path == stored_path) return &asset;
  }
  return nullptr;
}

quorlane::Result<ServedAsset> AssetStore::Serve(std::string_view request_path) const {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string name = PercentDecodePath(request_path);
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }
  const EmbeddedAsset* found = nullptr;
  // The first hit wins: "/help" tries "/help", "/help.html" and "/help/index.html", then
  // "/index.html", so an unknown path still gets the start page when that is stored.
  for (const std::string& candidate :
       {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
    if ((found = Find(candidate))) break;
  }
  if (!found) return quorlane::Error::New("asset not found: " + std::string(request_path));
  QL_ASSIGN_OR_RETURN(std::string body, BrotliDecompress({found->data, found->size}));
  // The type comes from the stored path, so "/help" answered by "/index.html" is text/html.
  return ServedAsset{std::string(found->path), std::string(ContentTypeFor(found->path)), std::move(body)};
}

}  // namespace tamrik
