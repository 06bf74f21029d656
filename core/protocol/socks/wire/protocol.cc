#include "core/protocol/socks/wire/protocol.h"

#include <cctype>
#include <string>

namespace quorlane::socks {
namespace {

// Whether some layer of `err` says `text` (lower case), in any letter case:
// system error texts are capitalised, the texts of other layers are not.
bool ChainHas(const Error& err, std::string_view text) {
  for (Error e = err; e; e = e.Cause()) {
    std::string own = e.OwnText();
    for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (own.find(text) != std::string::npos) return true;
    for (const auto& joined : e.Joined())
      if (ChainHas(joined, text)) return true;
  }
  return false;
}

}  // namespace

uint8_t ReplyCodeFor(const Error& err) {
  if (ChainHas(err, "network is unreachable")) return kReplyNetworkUnreachable;
  if (ChainHas(err, "no route to host")) return kReplyHostUnreachable;
  if (ChainHas(err, "connection refused")) return kReplyConnectionRefused;
  if (ChainHas(err, "operation not permitted")) return kReplyNotAllowed;
  return kReplyGeneralFailure;
}

}  // namespace quorlane::socks
