/*
 * Finds a newer release from the configured endpoints and, in the interactive flow, carries it
 * through question, download, signature check and installation. Both flows share the same check,
 * but the quiet one stops after announcing what it found. The interactive flow sends a state to
 * the page before each stage, and a failure ends it with an "error" state. Error details go to
 * stderr, while the page gets a localized text.
 */
#include "desktop/src/update/update_flow.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/src/api/http_client.h"
#include "desktop/src/lib/native_texts.h"
#include "desktop/src/update/manifest.h"
#include "desktop/src/update/minisign.h"
#include "desktop/src/update/release_version.h"

namespace tamrik {
namespace {

using quorlane::Error;

// A package is a program file: far below this, and the cap keeps a
// misbehaving host from filling memory.
constexpr size_t kMaxPackageBytes = 512u << 20;
constexpr long kPackageTimeoutMs = 10 * 60 * 1000;
constexpr size_t kMaxManifestBytes = 1u << 20;

void Diagnose(const char* prefix, const Error& err) { std::fprintf(stderr, "%s%s\n", prefix, err.Text().c_str()); }

// A status outside 200 to 299 becomes an error even when a body came with it, so a server's error
// page is not taken for a manifest or a package.
quorlane::Result<std::string> Fetch(const std::string& url, long timeout_ms, size_t max_bytes) {
  HttpRequest request;
  request.url = url;
  request.timeout_ms = timeout_ms;
  request.max_body = max_bytes;
  QL_ASSIGN_OR_RETURN(HttpResponse response, HttpSend(request));
  if (response.status < 200 || response.status > 299) {
    return Error::New("server said " + StatusText(response.status));
  }
  return std::move(response.body);
}

// Test builds only: $TAMRIK_TEST_UPDATE_ENDPOINT stands for the configured
// endpoints, so that a whole program under test asks a loopback address.
std::vector<std::string> Endpoints(const UpdaterConfig& config) {
#ifdef TAMRIK_TEST_CA_HOOK
  // A variable that is set but empty counts as unset, and the configured endpoints are used.
  if (const char* value = std::getenv("TAMRIK_TEST_UPDATE_ENDPOINT"); value && *value) return {value};
#endif
  return config.endpoints;
}

// Goes through Endpoints and not the configuration itself, so a test endpoint counts even when
// none is configured.
bool Usable(const UpdaterConfig& config) { return !Endpoints(config).empty(); }

// Asks each endpoint in turn; the first manifest read decides. Nothing
// when no release is newer than `running`.
quorlane::Result<std::optional<Release>> Check(const UpdaterConfig& config, const std::string& running) {
  const auto current = ParseReleaseVersion(running);
  if (!current) return Error::New("the running version " + running + " is not a semantic version");
  // Holds the latest fetch failure, which is returned when no endpoint could be read. Callers test
  // Usable first, because an empty list would leave this without an error.
  Error last;
  for (const std::string& endpoint : Endpoints(config)) {
    auto body = Fetch(endpoint, 0, kMaxManifestBytes);
    if (!body.ok()) {
      last = quorlane::Wrap("release manifest", body.error());
      continue;
    }
    // Only a failed fetch moves on to the next endpoint; a manifest that was fetched but cannot be
    // parsed ends the check with its error.
    QL_ASSIGN_OR_RETURN(Release release, ParseManifest(*body, PlatformTarget()));
    // An equal version counts as not newer. With "1.2.3" running, a published "1.2.3" compares as
    // 0 and gives nothing, while "1.2.3+b5" compares as 1 and is offered.
    if (CompareReleaseVersions(*ParseReleaseVersion(release.version), *current) <= 0) {
      return std::optional<Release>();
    }
    return std::optional<Release>(std::move(release));
  }
  return last;
}

// The package's bytes once their signature matches the build's key.
quorlane::Result<std::string> Download(const UpdaterConfig& config, const Release& release) {
  // The key is parsed before the request, so a build without a usable key fails without
  // downloading up to 512 MiB first.
  auto key = ParseMinisignKey(config.pubkey);
  if (!key.ok()) return quorlane::Wrap("updates are refused", key.error());
  QL_ASSIGN_OR_RETURN(std::string package, Fetch(release.url, kPackageTimeoutMs, kMaxPackageBytes));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  // The bytes reach the caller only when this check reports no error; the span above merely views
  // `package`, which must stay unchanged until then.
  QL_RETURN_IF_ERROR(VerifyMinisign(bytes, release.signature, *key));
  return package;
}

// For " ab\n" the first and last kept positions are 1 and 2, so the length is 2 - 1 + 1 = 2. Text
// of blanks alone gives an empty string.
std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// A missing version or message is written as null, not left out, and "publishedAt" is null in
// every state.
Json WriteUpdateState(std::string_view phase, const std::optional<std::string>& version,
                      const std::optional<std::string>& message) {
  Json state = Json::object();
  state["phase"] = phase;
  state["version"] = version ? Json(*version) : Json(nullptr);
  state["publishedAt"] = nullptr;
  state["message"] = message ? Json(*message) : Json(nullptr);
  return state;
}

std::string UpdateFoundText(const std::string& version, const std::string& notes) {
  std::string text = LocalizeWith("native.update.found", {{"version", version}}) + "\n\n";
  // Blank notes add no paragraph, so the question then follows the first line after a single empty
  // line.
  if (const std::string trimmed = Trimmed(notes); !trimmed.empty()) text += trimmed + "\n\n";
  return text + Localize("native.update.confirm");
}

// A state that no window takes is only logged; the flow goes on regardless.
void UpdateFlows::Emit(const Json& state) {
  if (!app_.EmitAll(kUpdateEvent, state)) {
    Diagnose("emit update state: ", Error::New("no window took the event"));
  }
}

// Sends no event when the check fails or nothing is newer, so the page hears from it only about an
// available release.
void UpdateFlows::QuietCheck() {
  if (!Usable(config_)) return;
  auto found = Check(config_, running_);
  if (!found.ok()) return Diagnose("background update check: ", found.error());
  if (*found) Emit(WriteUpdateState("available", (*found)->version));
}

void UpdateFlows::Interactive() {
  Emit(WriteUpdateState("checking"));
  // A build without endpoints gets an error result here, so it takes the same path as a failed
  // check and the page leaves the "checking" state.
  auto found = Usable(config_) ? Check(config_, running_)
                               : quorlane::Result<std::optional<Release>>(
                                     Error::New("no update endpoint is configured in this build"));
  if (!found.ok()) {
    Diagnose("update check: ", found.error());
    return Emit(WriteUpdateState("error", std::nullopt, Localize("native.update.check_failed")));
  }
  if (!*found) return Emit(WriteUpdateState("upToDate"));
  // The first star opens the result and the second the optional inside it, both tested above. The
  // reference points into `found`, which lives until the flow returns.
  const Release& release = **found;
  Emit(WriteUpdateState("available", release.version));

  const std::string notes =
      PickReleaseNotes(release.manifest, UiLanguage(), release.notes.value_or(std::string()));
  const std::optional<bool> yes = ask_(UpdateFoundText(release.version, notes), Localize("native.update.caption"));
  // A question that could not be shown is treated like a No: nothing is downloaded without an
  // explicit Yes.
  if (!yes || !*yes) return Emit(WriteUpdateState("deferred", release.version));

  Emit(WriteUpdateState("downloading", release.version));
  auto package = Download(config_, release);
  if (!package.ok()) {
    Diagnose("update download: ", package.error());
    return Emit(WriteUpdateState("error", release.version, Localize("native.update.download_failed")));
  }
  Emit(WriteUpdateState("installing", release.version));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package->data()),
                                            package->size());
  // Coming back from this call is handled as a failure without testing `err`. `package` must stay
  // alive during the call, since `bytes` only views it.
  const Error err = InstallAndRestart(target_, bytes);
  Diagnose("update install: ", err);
  Emit(WriteUpdateState("error", release.version, Localize("native.update.installer_failed")));
}

}  // namespace tamrik
