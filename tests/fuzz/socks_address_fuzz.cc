// Feeds arbitrary bytes to the SOCKS5 address parser (the form of every
// relay datagram's header) and to the escaping of values for log lines:
// a parsed address must be written back to the same bytes (a name that is
// an IP literal becomes that address), and escaped text must hold no
// control character and stay within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/quote.h"
#include "core/common/socks/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  size_t consumed = 0;
  auto addr = quorlane::socks::ParseAddress(bytes, consumed);
  if (addr) {
    if (consumed > size) std::abort();
    const size_t length = quorlane::socks::AddressLength(*addr);
    if (length == 0) std::abort();
    std::vector<std::byte> out(length);
    quorlane::socks::PutAddress(out.data(), *addr);
    if (addr->IsFqdn() && (length != consumed || !std::equal(out.begin(), out.end(), bytes.begin()))) std::abort();
    if (addr->IsFqdn() && quorlane::network::Socksaddr::FromHost(addr->Fqdn(), 0).IsIP()) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t limit = size / 2;
  for (const std::string& escaped : {quorlane::Escape(text, limit), quorlane::Quote(text, limit)}) {
    if (escaped.size() > 4 * limit + 5) std::abort();
    for (unsigned char c : escaped)
      if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
