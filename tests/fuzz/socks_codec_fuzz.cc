// Feeds arbitrary bytes to the SOCKS message parsers of both sides (the
// first byte chooses which): a parsed message takes no more than the input, the
// same bytes alone parse to the same length, and every shorter prefix of
// them asks for more instead of failing or parsing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/protocol/socks/wire/codec.h"

namespace {

using quorlane::Result;
namespace socks = quorlane::socks;

Result<size_t> Parse(uint8_t kind, std::span<const std::byte> data) {
  switch (kind % 8) {
    case 0: {
      socks::Greeting5 m;
      return socks::ParseGreeting5(data, m);
    }
    case 1: {
      socks::PasswordRequest m;
      auto n = socks::ParsePasswordRequest(data, m);
      if (n && *n && m.user.size() + m.password.size() + 3 != *n) std::abort();
      return n;
    }
    case 2: {
      socks::Request5 m;
      auto n = socks::ParseRequest5(data, m);
      if (n && *n && !m.destination.IsValid()) std::abort();
      return n;
    }
    case 4: {
      uint8_t method;
      return socks::ParseMethodChoice(data, method);
    }
    case 5: {
      bool ok;
      return socks::ParsePasswordStatus(data, ok);
    }
    case 6: {
      socks::Reply m;
      auto n = socks::ParseReply5(data, m);
      if (n && *n && !m.bound.IsValid()) std::abort();
      return n;
    }
    case 7: {
      socks::Reply m;
      return socks::ParseReply4(data, m);
    }
    default: {
      socks::Request4 m;
      auto n = socks::ParseRequest4(data, m);
      if (n && *n && (m.user.size() > 255 || !m.destination.IsValid())) std::abort();
      return n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0];
  auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  auto n = Parse(kind, bytes);
  if (!n || *n == 0) return 0;
  if (*n > bytes.size()) std::abort();
  auto alone = Parse(kind, bytes.first(*n));
  if (!alone || *alone != *n) std::abort();
  for (size_t cut = 0; cut < *n; ++cut) {
    auto partial = Parse(kind, bytes.first(cut));
    if (!partial || *partial != 0) std::abort();
  }
  return 0;
}
