/*
 * Keeps the client configuration and decides which API addresses and bootstrap URLs are tried, and
 * in what order. The file functions work without ApiState; its methods load the file once, under
 * mutex_, and then answer from memory. Addresses are stored as given and checked only when
 * ApiAddresses builds its list. SetClientConfig changes memory alone, so a caller that wants the
 * document to outlast the process must also call SaveClientConfig.
 */
#include "desktop/src/api/api_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "desktop/src/api/api_address.h"

#ifndef TAMRIK_BUILTIN_API_ADDRESS
#define TAMRIK_BUILTIN_API_ADDRESS "https://api.tamrik.app"
#endif
#ifndef TAMRIK_BUILTIN_BOOTSTRAP_URL
#define TAMRIK_BUILTIN_BOOTSTRAP_URL "https://bootstrap.tamrik.app/bootstrap.json"
#endif

namespace tamrik {
namespace {

constexpr auto kBootstrapInterval = std::chrono::seconds(600);
constexpr std::string_view kHttps = "https://";

// One writer of the file at a time within the process.
std::mutex& ConfigFileMutex() {
  static std::mutex mutex;
  return mutex;
}

// A repeated candidate keeps its first place, so the order of the calls is the order of
// preference.
void AppendOnce(std::vector<std::string>& out, const std::string& candidate) {
  if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
}

}  // namespace

namespace {

// Test builds only: a variable may stand for a built-in address, so that a
// whole program under test talks to a service on loopback.
std::string Builtin(const char* test_variable, const char* builtin) {
#ifdef TAMRIK_TEST_CA_HOOK
  if (const char* value = std::getenv(test_variable); value && *value) return value;
#else
  (void)test_variable;
#endif
  return builtin;
}

}  // namespace

std::vector<std::string> BuiltinApiAddresses() {
  return {Builtin("TAMRIK_TEST_API_ADDRESS", TAMRIK_BUILTIN_API_ADDRESS)};
}
std::vector<std::string> BuiltinBootstrapUrls() {
  return {Builtin("TAMRIK_TEST_BOOTSTRAP_URL", TAMRIK_BUILTIN_BOOTSTRAP_URL)};
}

quorlane::Result<std::string> AccountPath() {
  std::string base;
  // A variable that is set but empty counts as unset. With only HOME=/home/u the path becomes
  // /home/u/.config/Corvane/account.json.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    base = appdata;
  } else if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return quorlane::Error::New("APPDATA is not set");
  }
  return (std::filesystem::path(base) / "Corvane" / "account.json").string();
}

quorlane::Result<std::string> AppDataDir() {
  QL_ASSIGN_OR_RETURN(std::string account, AccountPath());
  const std::filesystem::path parent = std::filesystem::path(account).parent_path();
  if (parent.empty()) return quorlane::Error::New("account path has no parent");
  return parent.string();
}

std::optional<Json> ReadClientConfig() {
  auto dir = AppDataDir();
  if (!dir.ok()) return std::nullopt;
  std::ifstream in(*dir + "/client-config.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json parsed = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Readers see either the old file or the complete new one, because the text is built under the
// temporary name and only a finished file is renamed. Any failure before that leaves the old file
// in place.
void SaveClientConfig(const Json& document) {
  auto dir = AppDataDir();
  if (!dir.ok()) return;
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  // Members in the order of their names, as the file is always written.
  const std::string text = nlohmann::json(document).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string path = *dir + "/client-config.json", temp = path + ".tmp";
  std::lock_guard lock(ConfigFileMutex());
  // The temporary name is fixed, hence the lock above; O_TRUNC clears what an interrupted save
  // left behind.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t written = 0;
  // write may take only part of the text, so the loop goes on from the count reached.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not come to stand for
  // content still unwritten after a crash.
  const bool ok = written == text.size() && fsync(fd) == 0;
  close(fd);
  if (!ok) return;
  std::rename(temp.c_str(), path.c_str());
}

// The caller holds mutex_. The flag is set before the read, so a missing or unreadable file leaves
// a null document and is not tried again.
void ApiState::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  config_ = ReadClientConfig().value_or(Json(nullptr));
}

Json ApiState::ClientConfig() {
  std::lock_guard lock(mutex_);
  LoadLocked();
  return config_;
}

void ApiState::SetClientConfig(const Json& document) {
  std::lock_guard lock(mutex_);
  // Loading first marks the file as read; otherwise a later first load would replace the new
  // document with the file's older one.
  LoadLocked();
  config_ = nlohmann::json(document);  // members in the order of their names
}

std::vector<std::string> ApiState::ApiAddresses() {
  std::optional<std::string> remembered;
  std::vector<std::string> configured, learned;
  {
    std::lock_guard lock(mutex_);
    LoadLocked();
    remembered = remembered_;
    // The contains test comes first because operator[] on a non-const object would insert a null
    // member for a missing key.
    configured =
        StringList(config_.is_object() && config_.contains("api_endpoints") ? config_["api_endpoints"] : Json(nullptr));
    learned = learned_;
  }
  std::vector<std::string> out;
  auto consider = [&out](const std::string& candidate) {
    if (IsApiUrl(candidate)) AppendOnce(out, candidate);
  };
  // With B remembered, A and B configured and C built in, the result is B, A, C.
  if (remembered) consider(*remembered);
  // as_const gives the three pointers one type, which the braced list needs. The built-in list is
  // const, so it is read without the lock.
  for (const std::vector<std::string>* list :
       {&std::as_const(configured), &std::as_const(learned), &builtin_addresses_}) {
    for (const std::string& candidate : *list) consider(candidate);
  }
  return out;
}

std::string ApiState::ApiBase() {
  std::vector<std::string> addresses = ApiAddresses();
  if (!addresses.empty()) return addresses.front();
  // Reached when no address passed IsApiUrl, so the built-in one is returned unchecked; the result
  // is empty only when there is none.
  return builtin_addresses_.empty() ? std::string() : builtin_addresses_.front();
}

void ApiState::RememberApiAddress(const std::string& address) {
  std::lock_guard lock(mutex_);
  LoadLocked();
  remembered_ = address;
}

std::optional<std::vector<std::string>> ApiState::BootstrapUrlsDue() {
  std::lock_guard lock(mutex_);
  LoadLocked();
  const auto now = clock_();
  // At 599 s nothing is due, at 600 s it is. The start is recorded under the same lock, so of two
  // simultaneous callers one gets the URLs, and a bootstrap that fails still uses up the interval.
  if (last_bootstrap_ && now - *last_bootstrap_ < kBootstrapInterval) return std::nullopt;
  last_bootstrap_ = now;
  std::vector<std::string> out;
  auto consider = [&out](const std::string& candidate) {
    // The comparison is case-sensitive, and a text shorter than the prefix simply does not match.
    if (candidate.compare(0, kHttps.size(), kHttps) == 0) AppendOnce(out, candidate);
  };
  for (const std::string& url : StringList(
           config_.is_object() && config_.contains("bootstrap_urls") ? config_["bootstrap_urls"] : Json(nullptr))) {
    consider(url);
  }
  for (const std::string& url : builtin_bootstrap_) consider(url);
  return out;
}

// Replaces the addresses learnt before instead of adding to them.
void ApiState::SetBootstrapAddresses(std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  LoadLocked();
  learned_ = std::move(addresses);
}

}  // namespace tamrik
