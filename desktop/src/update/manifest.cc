/*
 * Reads a release manifest into a Release for one platform target, and picks release notes for a
 * language. Both go through TextMember, which treats a missing member and one that is not text
 * alike, leaving the caller to decide whether that is an error. ParseManifest settles the version
 * before the package entry and keeps the whole document, the form in which PickReleaseNotes looks
 * up translations.
 */
#include "desktop/src/update/manifest.h"

#include <sys/utsname.h>

#include "desktop/src/api/envelope.h"
#include "desktop/src/update/release_version.h"

namespace tamrik {
namespace {

using quorlane::Error;

// The result points into `object`, so it is valid only while that value lives unchanged.
const std::string* TextMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string PlatformTarget() {
  utsname name{};
  // An aarch64 machine gives "linux-aarch64"; x86_64 is assumed only if uname fails.
  const std::string machine = uname(&name) == 0 ? name.machine : "x86_64";
  return "linux-" + machine;
}

quorlane::Result<Release> ParseManifest(std::string_view text, std::string_view target) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return quorlane::Wrap("release manifest", parsed.error());
  Json doc = std::move(parsed).value();
  if (!doc.is_object()) return Error::New("release manifest: not a JSON object");
  Release release;
  const std::string* version = TextMember(doc, "version");
  if (!version) return Error::New("release manifest: no version");
  if (!ParseReleaseVersion(*version)) return Error::New("release manifest: version is not a semantic version");
  release.version = *version;
  if (const std::string* notes = TextMember(doc, "notes")) release.notes = *notes;

  // The top level serves as the entry unless the target has its own. Address and signature are
  // then read from that one object, so they are never mixed: a target entry with a "url" but no
  // "signature" is an error even if the top level has both.
  const Json* entry = &doc;
  if (const auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return Error::New("release manifest: platforms is not an object");
    if (const auto it = platforms->find(std::string(target)); it != platforms->end()) entry = &*it;
  }
  const std::string* url = TextMember(*entry, "url");
  const std::string* signature = TextMember(*entry, "signature");
  if (!url || !signature) {
    return Error::New("release manifest: no package for " + std::string(target));
  }
  release.url = *url;
  release.signature = *signature;
  // Moved last, because `entry`, `url` and `signature` point into `doc`.
  release.manifest = std::move(doc);
  return release;
}

std::string PickReleaseNotes(const Json& manifest, std::string_view language, const std::string& default_notes) {
  if (language == "zh-Hans") return default_notes;
  const Json* notes = nullptr;
  if (manifest.is_object()) {
    if (const auto it = manifest.find("notes_i18n"); it != manifest.end() && it->is_object()) notes = &*it;
  }
  if (notes) {
    // An entry that is not text counts as missing: for "fr", {"fr": 5, "en": "Fixes"} gives
    // "Fixes".
    if (const std::string* own = TextMember(*notes, std::string(language).c_str())) return *own;
  }
  if (language == "zh-Hant") return default_notes;
  if (notes) {
    if (const std::string* english = TextMember(*notes, "en")) return *english;
  }
  return default_notes;
}

}  // namespace tamrik
