/*
 * Turns response codes into shared error objects and finds the code again in an error by testing
 * it against those objects.
 */
#include "core/dnsmsg/rcode.h"

#include <array>
#include <map>
#include <mutex>
#include <string>

namespace quorlane::dnsmsg {
namespace {

// Indexed by code: the four empty names hold places 12 to 15, so that "BADSIG" lands on 16.
constexpr std::array<std::string_view, 24> kRcodeNames = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI", "",        "",        "",         "",
    "BADSIG",  "BADKEY",  "BADTIME",  "BADMODE",   "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};

// One sentinel per response code, so the code survives wrapping.
struct RcodeSentinels {
  std::mutex mu;
  std::map<int, Error> by_code;
  const Error& Get(int rcode) {
    std::lock_guard lock(mu);
    auto [it, inserted] = by_code.try_emplace(rcode);
    if (inserted) it->second = Error::New(std::string(RcodeText(rcode)));
    // The reference outlives the lock because map nodes do not move when others are inserted.
    return it->second;
  }
};
RcodeSentinels& Sentinels() {
  static auto* sentinels = new RcodeSentinels();  // never destroyed: errors may outlive exit
  return *sentinels;
}

}  // namespace

std::string_view RcodeText(int rcode) {
  if (rcode >= 0 && size_t(rcode) < kRcodeNames.size()) return kRcodeNames[rcode];
  return {};
}

Error RcodeError(int rcode) { return Sentinels().Get(rcode); }

std::optional<int> AsRcode(const Error& err) {
  if (!err) return std::nullopt;
  auto& s = Sentinels();
  std::lock_guard lock(s.mu);
  // Searching the codes used so far is enough, since RcodeError enters a code before handing out
  // its error.
  for (const auto& [code, sentinel] : s.by_code)
    if (err.Is(sentinel)) return code;
  return std::nullopt;
}

}  // namespace quorlane::dnsmsg
