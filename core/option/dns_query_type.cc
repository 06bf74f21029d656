/*
 * Converts DNS record types between number and mnemonic with one table, searched from the start in
 * both directions. The JSON codec builds on these lookups: it reads a number or a known name, and
 * writes the name where the table has one and the number otherwise. Any 16-bit value therefore
 * survives a write and a read, whether or not the table knows it.
 */
#include "core/option/dns_query_type.h"

#include <iterator>

namespace quorlane::option {
namespace {

// The IANA resource-record types by their registry mnemonics.
constexpr DNSTypeName kNames[] = {
    {0, "None"},      {1, "A"},        {2, "NS"},          {3, "MD"},           {4, "MF"},      {5, "CNAME"},
    {6, "SOA"},       {7, "MB"},       {8, "MG"},          {9, "MR"},           {10, "NULL"},   {12, "PTR"},
    {13, "HINFO"},    {14, "MINFO"},   {15, "MX"},         {16, "TXT"},         {17, "RP"},     {18, "AFSDB"},
    {19, "X25"},      {20, "ISDN"},    {21, "RT"},         {23, "NSAP-PTR"},    {24, "SIG"},    {25, "KEY"},
    {26, "PX"},       {27, "GPOS"},    {28, "AAAA"},       {29, "LOC"},         {30, "NXT"},    {31, "EID"},
    {32, "NIMLOC"},   {33, "SRV"},     {34, "ATMA"},       {35, "NAPTR"},       {36, "KX"},     {37, "CERT"},
    {39, "DNAME"},    {41, "OPT"},     {42, "APL"},        {43, "DS"},          {44, "SSHFP"},  {45, "IPSECKEY"},
    {46, "RRSIG"},    {47, "NSEC"},    {48, "DNSKEY"},     {49, "DHCID"},       {50, "NSEC3"},  {51, "NSEC3PARAM"},
    {52, "TLSA"},     {53, "SMIMEA"},  {55, "HIP"},        {56, "NINFO"},       {57, "RKEY"},   {58, "TALINK"},
    {59, "CDS"},      {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"},       {63, "ZONEMD"}, {64, "SVCB"},
    {65, "HTTPS"},    {99, "SPF"},     {100, "UINFO"},     {101, "UID"},        {102, "GID"},   {103, "UNSPEC"},
    {104, "NID"},     {105, "L32"},    {106, "L64"},       {107, "LP"},         {108, "EUI48"}, {109, "EUI64"},
    {128, "NXNAME"},  {249, "TKEY"},   {250, "TSIG"},      {251, "IXFR"},       {252, "AXFR"},  {253, "MAILB"},
    {254, "MAILA"},   {255, "ANY"},    {256, "URI"},       {257, "CAA"},        {258, "AVC"},   {260, "AMTRELAY"},
    {261, "RESINFO"}, {32768, "TA"},   {32769, "DLV"},     {65535, "Reserved"},
};

}  // namespace

std::span<const DNSTypeName> DNSTypeNames() { return kNames; }

// 28 gives "AAAA"; 11 is not in the table and gives "11".
std::string String(DNSQueryType t) {
  auto value = static_cast<uint16_t>(t);
  for (const auto& n : kNames)
    if (n.value == value) return std::string(n.name);
  return std::to_string(value);
}

// The placeholder names count as well: "None" gives 0 and "Reserved" gives 65535.
std::optional<DNSQueryType> DNSQueryTypeFromName(std::string_view name) {
  for (const auto& n : kNames)
    if (n.name == name) return static_cast<DNSQueryType>(n.value);
  return std::nullopt;
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::DNSQueryType>::Read(const Value& v, option::DNSQueryType& out, DecodeState&) {
  if (v.is_null()) return {};
  // The range is checked before the cast, which would otherwise wrap 65537 to 1. Negative numbers,
  // fractions and values above 65535 fall through to the error at the end.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFF) {
    out = static_cast<option::DNSQueryType>(v.get<uint64_t>());
    return {};
  }
  // Only table names match here: the text "28" is refused although the number 28 is accepted.
  if (v.is_string())
    if (auto t = option::DNSQueryTypeFromName(v.get_ref<const std::string&>())) {
      out = *t;
      return {};
    }
  // The replace handler keeps dump from throwing when the offending text is not valid UTF-8, so
  // bad input ends as a returned error.
  return Error::New("unknown DNS query type: " + v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

Result<Value> Codec<option::DNSQueryType>::Write(option::DNSQueryType t, EncodeState&) {
  auto name = option::String(t);
  // No mnemonic in the table starts with a digit, so a leading digit means String fell back to the
  // decimal form. The value must then go out as a number, because Read refuses a number given as
  // text. A new table name must not start with a digit.
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') return Value(static_cast<uint16_t>(t));
  return Value(name);
}

}  // namespace quorlane::json
