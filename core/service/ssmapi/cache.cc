/*
 * Turns the counters and users of the managed inbounds into JSON text and back. EncodeCache has
 * two forms: with sealed keys for the file, and with clear keys for comparing one state with
 * another. DecodeCache accepts both and reports separately what a caller may have to act on,
 * namely keys that could not be opened and keys found in the clear. A counter missing from the
 * text reads as zero, which lets the encoder leave out users' zero counters.
 */
#include "core/service/ssmapi/cache.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/option/base64_bytes.h"
#include "platform/data_protection.h"

namespace quorlane::ssmapi {

namespace {

using Json = nlohmann::ordered_json;

// Tells a sealed key from one written in the clear.
constexpr std::string_view kSealedPrefix = "sealed:";

// Position i in both tables names counter i of a Figures array, for writing and for reading.
// Reordering one of them would load existing files into the wrong counters.
constexpr std::array<const char*, kCounters> kGlobalKeys{"global_uplink",         "global_downlink",
                                                         "global_uplink_packets", "global_downlink_packets",
                                                         "global_tcp_sessions",   "global_udp_sessions"};
constexpr std::array<const char*, kCounters> kUserKeys{"user_uplink",         "user_downlink",
                                                       "user_uplink_packets", "user_downlink_packets",
                                                       "user_tcp_sessions",   "user_udp_sessions"};

// The result is the prefix followed by the base64 of the protected blob, which keeps binary data
// out of the JSON text.
Result<std::string> Seal(const std::string& key) {
  QL_ASSIGN_OR_RETURN(auto blob, platform::Protect(platform::ProtectionScope::kMachine, key));
  return std::string(kSealedPrefix) + option::EncodeBase64(blob);
}

// Text without the prefix is returned as it is. With the prefix, the rest must be base64 and must
// then be unprotected, and that last step is the one that can fail.
Result<std::string> Open(const std::string& stored) {
  if (!std::string_view(stored).starts_with(kSealedPrefix)) return stored;
  auto blob = option::DecodeBase64(std::string_view(stored).substr(kSealedPrefix.size()));
  if (!blob.ok()) return stored;  // not one of ours: a clear key that looks alike
  return platform::Unprotect(platform::ProtectionScope::kMachine, *blob);
}

// Null stands for an absent counter and gives 0. A count of 3 is accepted, while 3.0 parses as a
// floating-point number and is refused.
Result<int64_t> Integer(const nlohmann::json& value, const std::string& key) {
  if (value.is_null()) return int64_t{0};
  if (!value.is_number_integer()) return Error::New("cache: " + key + ": not an integer");
  return value.get<int64_t>();
}

}  // namespace

Result<std::string> EncodeCache(const Cache& cache, bool seal) {
  Json endpoints = Json::object();
  for (const auto& [path, endpoint] : cache) {
    Json entry = Json::object();
    // Totals are written even when zero, unlike the per-user counters below.
    for (int i = 0; i < kCounters; ++i) entry[kGlobalKeys[i]] = endpoint.global[i];
    for (int i = 0; i < kCounters; ++i) {
      Json figures = Json::object();
      for (const auto& [name, user] : endpoint.user_figures)
        if (user[i] > 0) figures[name] = user[i];
      entry[kUserKeys[i]] = std::move(figures);
    }
    Json users = Json::object();
    for (const auto& [name, key] : endpoint.users) {
      // A user without a name or a key is left out of the file, so a restart does not bring it
      // back.
      if (name.empty() || key.empty()) continue;
      if (!seal) {
        users[name] = key;
        continue;
      }
      // One key that cannot be sealed fails the whole encoding, so no text with a clear or missing
      // key is returned in its place.
      QL_ASSIGN_OR_RETURN(auto sealed, Seal(key));
      users[name] = std::move(sealed);
    }
    entry["users"] = std::move(users);
    endpoints[path] = std::move(entry);
  }
  Json document{{"endpoints", std::move(endpoints)}};
  return document.dump(2);
}

Result<DecodedCache> DecodeCache(std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return Error::New("cache: invalid JSON");
  if (!document.is_object()) return Error::New("cache: not an object");
  DecodedCache out;
  auto endpoints = document.find("endpoints");
  if (endpoints == document.end() || endpoints->is_null()) return out;
  if (!endpoints->is_object()) return Error::New("cache: endpoints: not an object");
  for (const auto& [path, value] : endpoints->items()) {
    if (!value.is_object()) return Error::New("cache: endpoint " + path + ": not an object");
    EndpointCache endpoint;
    for (int i = 0; i < kCounters; ++i) {
      // The null default makes a missing total go through Integer as zero.
      QL_ASSIGN_OR_RETURN(endpoint.global[i], Integer(value.value(kGlobalKeys[i], nlohmann::json()), kGlobalKeys[i]));
      auto figures = value.value(kUserKeys[i], nlohmann::json());
      if (figures.is_null()) continue;
      if (!figures.is_object()) return Error::New(std::string("cache: ") + kUserKeys[i] + ": not an object");
      for (const auto& [name, count] : figures.items()) {
        // The first counter that names a user creates its entry with zeros. A user listed only
        // under "user_uplink" with 10 ends with that 10 and zeros elsewhere.
        QL_ASSIGN_OR_RETURN(endpoint.user_figures[name][i], Integer(count, kUserKeys[i]));
      }
    }
    auto users = value.value("users", nlohmann::json());
    if (!users.is_null() && !users.is_object()) return Error::New("cache: users: not an object");
    if (users.is_object())
      for (const auto& [name, stored] : users.items()) {
        if (!stored.is_string()) return Error::New("cache: users: " + name + ": not a string");
        const auto& text = stored.get_ref<const std::string&>();
        if (!std::string_view(text).starts_with(kSealedPrefix)) out.clear_keys = true;
        auto key = Open(text);
        if (!key.ok()) {
          // One key that cannot be opened costs only that user's entry, and decoding goes on. A
          // later failure replaces an earlier one, so the error names the last such user.
          out.unsealed = Wrap("open the key of user " + name, key.error());
          continue;
        }
        endpoint.users[name] = std::move(*key);
      }
    out.cache[path] = std::move(endpoint);
  }
  return out;
}

}  // namespace quorlane::ssmapi
