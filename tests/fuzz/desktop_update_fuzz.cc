// The self-update's readers of what the update host sends: the release
// manifest, its version and notes, and the minisign signature checked
// against a fixed key over fixed bytes (the seeds hold a valid signature
// of them), and the key setting's reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/update/manifest.h"
#include "desktop/src/update/minisign.h"
#include "desktop/src/update/release_version.h"

namespace {

constexpr std::string_view kKey = "RWQJ0puNaNZ2djcQTOeKa5aY3vA+5683kUGZaz0ST8wQNzDs30GgpQSU";
constexpr std::string_view kSigned = "package";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = tamrik::ParseManifest(text, "linux-x86_64");
  if (release.ok()) {
    const auto version = tamrik::ParseReleaseVersion(release->version);
    if (!version) __builtin_trap();
    (void)tamrik::CompareReleaseVersions(*version, *tamrik::ParseReleaseVersion("1.1.3"));
    for (const char* lang : {"ja", "zh-Hans", "zh-Hant", "en"}) {
      (void)tamrik::PickReleaseNotes(release->manifest, lang, release->notes.value_or(""));
    }
  }
  if (const auto version = tamrik::ParseReleaseVersion(text)) {
    if (tamrik::CompareReleaseVersions(*version, *version) != 0) __builtin_trap();
  }
  static const auto key = *tamrik::ParseMinisignKey(kKey);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kSigned.data());
  (void)tamrik::VerifyMinisign(std::span<const std::uint8_t>(bytes, kSigned.size()), text, key);
  (void)tamrik::ParseMinisignKey(text);
  return 0;
}
