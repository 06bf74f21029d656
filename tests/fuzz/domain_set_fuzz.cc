// Feeds arbitrary bytes to the succinct domain set reader and looks names
// up in whatever it read: lookups must stay inside the stored arrays even
// for an inconsistent set, and a set read back from its own stored form
// answers the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/common/succinct/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto set = quorlane::succinct::DomainSet::Read(in);
  if (!set) return 0;
  // The rest of the input gives the names to look up.
  const std::string rest(reinterpret_cast<const char*>(in.data()), in.size());
  const std::string names[] = {rest, "a.com", "x.y.z", "", rest + "." + rest};
  auto stored = set->Write();
  std::span<const uint8_t> again_in(stored);
  auto again = quorlane::succinct::DomainSet::Read(again_in);
  if (!again) std::abort();
  for (const auto& name : names) {
    if (set->MatchDomain(name) != again->MatchDomain(name)) std::abort();
    if (set->MatchAdGuard(name) != again->MatchAdGuard(name)) std::abort();
  }
  return 0;
}
