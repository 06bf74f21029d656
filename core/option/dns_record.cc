/*
 * Converts response codes and resource records between their JSON and in-memory forms. Codes go
 * through a small table of names, with the plain number for codes that have none. A record text is
 * tried as base64 wire data first and as a zone line second, and the form that matched is
 * remembered so that writing gives back the same one.
 */
#include "core/option/dns_record.h"

#include <array>
#include <utility>

#include "core/option/base64_bytes.h"

namespace quorlane::option {
namespace {

// The size must match the entries: too many do not compile, while too few would leave {0, ""} at
// the end, and an empty name would then be found as code 0. Codes 12 to 15 have no entry.
constexpr std::array<std::pair<int, std::string_view>, 20> kRCodeNames{{
    {0, "NOERROR"},  {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},
    {10, "NOTZONE"}, {11, "DSOTYPENI"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},
    {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
}};

}  // namespace

std::optional<std::string_view> RCodeName(int code) {
  for (const auto& [value, name] : kRCodeNames)
    if (value == code) return name;
  return std::nullopt;
}

std::optional<int> RCodeFromName(std::string_view name) {
  for (const auto& [value, known] : kRCodeNames)
    if (known == name) return value;
  return std::nullopt;
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::DNSRCode>::Read(const Value& v, option::DNSRCode& out, DecodeState& state) {
  if (v.is_null()) return {};
  // A number need not be in the table: 12 is accepted as it is. It is decoded into a local first,
  // so a failure leaves the target unchanged. A fraction is not an integer and ends in the
  // mismatch error below.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    int code = 0;
    DecodeState inner = state.Fresh(true);
    if (Error e = Decode(v, code, inner)) return e;
    out.value = code;
    return {};
  }
  if (!v.is_string()) return MismatchError(v, "string", state);
  std::string text = v.get<std::string>();
  auto code = option::RCodeFromName(text);
  if (!code) return Error::New("unknown rcode: " + text);
  out.value = *code;
  return {};
}

Result<Value> Codec<option::DNSRCode>::Write(const option::DNSRCode& code, EncodeState&) {
  // 3 is written as "NXDOMAIN", 12 as the number 12; Read accepts both.
  if (auto name = option::RCodeName(code.value)) return Value(std::string(*name));
  return Value(code.value);
}

Error Codec<option::DNSRecordOptions>::Read(const Value& v, option::DNSRecordOptions& out, DecodeState& state) {
  if (v.is_null()) return {};
  if (!v.is_string()) return MismatchError(v, "string", state);
  std::string text = v.get<std::string>();
  // The order decides the meaning: text that decodes as base64 is taken as wire data for good. If
  // those bytes are no valid record, the read fails and the text is not tried as a zone line.
  if (auto bytes = option::DecodeBase64(text); bytes.ok()) {
    auto record = dnsmsg::Record::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!record.ok()) return Wrap("parse binary DNS record", record.error());
    out.record = std::move(*record);
    out.fromBase64 = true;
    return {};
  }
  auto record = dnsmsg::Record::ParseZoneLine(text);
  if (!record.ok()) return record.error();
  out.record = std::move(*record);
  out.fromBase64 = false;
  return {};
}

Result<Value> Codec<option::DNSRecordOptions>::Write(const option::DNSRecordOptions& record, EncodeState&) {
  if (!record.fromBase64) return Value(record.record.ZoneLine());
  auto wire = record.record.Pack();
  // Packing can fail even for a stored record, so writing may return an error here; the zone-line
  // form has no such case.
  if (!wire.ok()) return wire.error();
  return Value(option::EncodeBase64(std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size())));
}

}  // namespace quorlane::json
