/*
 * Checks how an asset store turns a requested path into an embedded file and returns its body
 * decompressed. The Store helper compresses small bodies with Brotli and owns the memory behind
 * its asset entries, so a test can make up its own set of files. Each body names its path, which
 * shows which file was served. The last test reads the assets embedded by the build instead.
 */
#include "desktop/src/lib/asset_store.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

// This has to stay outside namespace tamrik, because a declaration inside it would name a
// different function.
std::span<const tamrik::EmbeddedAsset> FrontendAssets();

namespace tamrik {
namespace {

std::vector<std::uint8_t> Compress(const std::string& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, to which
  // the buffer is then cut.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A store whose bodies name their own path.
class Store {
 public:
  explicit Store(std::vector<std::string> paths) {
    for (std::string& path : paths) {
      // The body is made before path is moved from, and the entry comes last, once the path and
      // the stream are in their final places.
      streams_.push_back(Compress("body of " + path));
      paths_.push_back(std::move(path));
      assets_.push_back({paths_.back(), streams_.back().data(), streams_.back().size()});
    }
  }
  // The entries point into this object's buffers, so each test keeps its Store alive while it uses
  // the result.
  AssetStore store() const { return AssetStore(assets_); }

 private:
  // Adding to the end of a deque leaves its existing elements where they are, so what earlier
  // entries refer to stays put as more files are added. A vector could move them when it grows.
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<EmbeddedAsset> assets_;
};

TEST(AssetStore, ResolvesRequestedPaths) {
  const Store files({"/index.html", "/assets/index-C4Zhc-iQ.js", "/docs.html", "/guide/index.html", "/a b.css",
                     "/\xEF\xBF\xBD.svg", "/favicon.svg"});
  const AssetStore store = files.store();
  // A request can match a path as it stands, with ".html" added (/docs) or with "/index.html"
  // added (/guide); otherwise it gets the root page (/home). Percent escapes are decoded, so
  // /a%20b.css finds the name with a space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/index-C4Zhc-iQ.js", "/assets/index-C4Zhc-iQ.js"},
      {"/home", "/index.html"},  // a route of the page
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/%FF.svg", "/\xEF\xBF\xBD.svg"},  // invalid UTF-8 becomes U+FFFD
      {"/%zz", "/index.html"},
      {"//favicon.svg", "/index.html"},
      {"favicon.svg", "/favicon.svg"},
  };
  for (const auto& [request, want] : cases) {
    auto served = store.Serve(request);
    ASSERT_TRUE(served.ok()) << request << ": " << served.error().Text();
    EXPECT_EQ(served->path, want) << request;
    EXPECT_EQ(served->body, "body of " + std::string(want)) << request;
  }
}

TEST(AssetStore, ContentTypesAndMissingIndex) {
  const Store files({"/index.html", "/x.js", "/x.css", "/x.svg"});
  EXPECT_EQ(files.store().Serve("/")->content_type, "text/html");
  EXPECT_EQ(files.store().Serve("/x.js")->content_type, "text/javascript");
  EXPECT_EQ(files.store().Serve("/x.css")->content_type, "text/css");
  EXPECT_EQ(files.store().Serve("/x.svg")->content_type, "image/svg+xml");

  // With no root page to fall back on, "/" and the unknown "/y" fail, while an existing file is
  // still served.
  const Store no_index({"/x.js"});
  EXPECT_TRUE(no_index.store().Serve("/x.js").ok());
  EXPECT_FALSE(no_index.store().Serve("/").ok());
  EXPECT_FALSE(no_index.store().Serve("/y").ok());
}

TEST(AssetStore, DecompressionRefusesDamagedStreams) {
  auto stream = Compress(std::string(5000, 'x') + "tail");
  EXPECT_EQ(*BrotliDecompress(stream), std::string(5000, 'x') + "tail");
  auto truncated = stream;
  // Half a stream never reaches its end marker, so it must give an error and not the part decoded
  // so far.
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(BrotliDecompress(truncated).ok());
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(BrotliDecompress(trailing).ok());
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(BrotliDecompress(garbage).ok());
}

// The build embeds the front end's files compressed; they are served whole.
TEST(AssetStore, BuildEmbedsTheFrontEnd) {
  const AssetStore store(FrontendAssets());
  auto page = store.Serve("/");
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_TRUE(page->body.starts_with("<!doctype html>")) << page->body.substr(0, 40);
  const EmbeddedAsset* stored = store.Find("/index.html");
  ASSERT_NE(stored, nullptr);
  // The stored bytes must differ from the served page, which shows that the embedded copy is not
  // plain text.
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(stored->data), stored->size), page->body);
  // Every file the page names (hashed by the build) is embedded beside it.
  std::vector<std::string> named;
  for (const std::string_view attribute : {"src=\"", "href=\""}) {
    for (size_t at = page->body.find(attribute); at != std::string::npos; at = page->body.find(attribute, at + 1)) {
      // Starts just after the opening quote and reads up to the next one, so src="/a.js" yields
      // /a.js.
      const size_t start = at + attribute.size();
      named.push_back(page->body.substr(start, page->body.find('"', start) - start));
    }
  }
  ASSERT_EQ(named.size(), 2u) << page->body;
  for (const std::string& path : named) {
    auto file = store.Serve(path);
    ASSERT_TRUE(file.ok()) << path;
    // An unknown path can be answered with the root page, so success alone does not prove much.
    // Scripts are therefore also searched for a literal expected in their own text.
    if (path.ends_with(".js")) {
      EXPECT_NE(file->body.find("tray-toggle-connection"), std::string::npos) << path;
    }
  }
}

}  // namespace
}  // namespace tamrik
