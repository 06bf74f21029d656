/*
 * Translates TLS option enums to their configuration names and back, with one constant table per
 * enum serving both directions. The public functions hand their table to NameOf or ValueOf, which
 * scan it and return nullopt when no row matches.
 */
#include "core/option/tls_enums.h"

namespace quorlane::option {
namespace {

template <typename E>
struct Named {
  E value;
  std::string_view name;
};

constexpr Named<ClientAuthType> kClientAuth[] = {
    {ClientAuthType::kNo, "no"},
    {ClientAuthType::kRequest, "request"},
    {ClientAuthType::kRequireAny, "require-any"},
    {ClientAuthType::kVerifyIfGiven, "verify-if-given"},
    {ClientAuthType::kRequireAndVerify, "require-and-verify"},
};
constexpr Named<CurvePreference> kCurves[] = {
    {CurvePreference::kP256, "P256"},
    {CurvePreference::kP384, "P384"},
    {CurvePreference::kP521, "P521"},
    {CurvePreference::kX25519, "X25519"},
    {CurvePreference::kX25519MLKEM768, "X25519MLKEM768"},
};
constexpr Named<WildcardSNI> kWildcard[] = {
    {WildcardSNI::kOff, "off"},
    {WildcardSNI::kAuthed, "authed"},
    {WildcardSNI::kAll, "all"},
};

// The table size N is deduced, so a new enum value needs just a new row to work both ways.
template <typename E, size_t N>
std::optional<std::string_view> NameOf(const Named<E> (&table)[N], E value) {
  for (const auto& n : table)
    if (n.value == value) return n.name;
  return std::nullopt;
}
template <typename E, size_t N>
std::optional<E> ValueOf(const Named<E> (&table)[N], std::string_view name) {
  for (const auto& n : table)
    if (n.name == name) return n.value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ClientAuthTypeName(ClientAuthType t) { return NameOf(kClientAuth, t); }
std::optional<ClientAuthType> ClientAuthTypeFromName(std::string_view name) { return ValueOf(kClientAuth, name); }
std::optional<std::string_view> CurveName(CurvePreference c) { return NameOf(kCurves, c); }
std::optional<CurvePreference> CurveFromName(std::string_view name) {
  std::string upper(name);
  // The table's names are in upper case, so "x25519" is looked up as "X25519". Only ASCII letters
  // change, whatever the locale.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return ValueOf(kCurves, upper);
}
std::optional<std::string_view> WildcardSNIName(WildcardSNI w) { return NameOf(kWildcard, w); }
std::optional<WildcardSNI> WildcardSNIFromName(std::string_view name) {
  // The empty name has no row in the table and would otherwise give nullopt; here it selects kOff.
  if (name.empty()) return WildcardSNI::kOff;
  return ValueOf(kWildcard, name);
}

}  // namespace quorlane::option
