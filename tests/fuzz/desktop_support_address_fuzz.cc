// The support page's address built around a ticket the service sent:
// whatever the ticket holds, the address parses, keeps the service's host
// and carries the ticket as exactly one query value.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/src/lib/support_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string ticket(reinterpret_cast<const char*>(data), size);
  const std::string address = tamrik::SupportAddress("https://api.example:8443", ticket, "zh-Hant");
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) __builtin_trap();
  if (url->host() != "api.example" || url->port() != "8443" || url->path() != "/support") __builtin_trap();
  auto params = url->params();
  if (params.size() != 2) __builtin_trap();
  auto it = params.begin();
  if ((*it).key != "ticket" || (*it).value != ticket) __builtin_trap();
  ++it;
  if ((*it).key != "lang" || (*it).value != "zh-Hant") __builtin_trap();
  if (url->has_fragment()) __builtin_trap();
  return 0;
}
