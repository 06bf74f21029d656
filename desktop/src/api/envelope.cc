/*
 * Turns reply text into JSON values and token envelopes, reporting failures as errors instead of
 * exceptions. DecodeTokenEnvelope builds on ParseUniqueMembers and then checks each member's type.
 * It does not judge the code: a reply with a nonzero code decodes successfully, and the caller has
 * to look at it.
 */
#include "desktop/src/api/envelope.h"

#include <limits>
#include <set>

namespace tamrik {
namespace {

// A number too large for its type is refused by the reader with its own
// exception rather than a parse error: both are a failure to read.
quorlane::Error ReaderFailure(const Json::exception& err) {
  if (const auto* parse = dynamic_cast<const Json::parse_error*>(&err)) {
    // Only the byte position is taken; the exception's own message can quote the input.
    return quorlane::Error::New("invalid JSON at byte " + std::to_string(parse->byte));
  }
  return quorlane::Error::New("invalid JSON: number out of range");
}

}  // namespace

quorlane::Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& err) {
    return ReaderFailure(err);
  }
}

quorlane::Result<Json> ParseUniqueMembers(std::string_view text) {
  std::set<std::string> seen;
  std::string duplicate;
  // Keys of the outermost object arrive at depth 1, deeper ones are not compared. The check runs
  // during parsing because the finished object no longer shows a repeat: {"code":0,"code":1} fails
  // with "duplicate field `code`". Returning true keeps every element.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && duplicate.empty() &&
        !seen.insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& err) {
    return ReaderFailure(err);
  }
  // Malformed JSON has already returned above, so it is reported ahead of a duplicate.
  if (!duplicate.empty()) return quorlane::Error::New("duplicate field `" + duplicate + "`");
  return value;
}

quorlane::Result<TokenEnvelope> DecodeTokenEnvelope(std::string_view body, std::string_view record) {
  QL_ASSIGN_OR_RETURN(Json value, ParseUniqueMembers(body));
  if (!value.is_object()) return quorlane::Error::New("invalid type: expected struct ApiEnvelope");
  TokenEnvelope out;
  if (auto it = value.find("code"); it != value.end()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind has its own range test. 2147483647 and -2147483648 fit; 2147483648, 1.0 and null are
    // refused. Absent, the code stays 0.
    const bool fits =
        (it->is_number_integer() && !it->is_number_unsigned() &&
         it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
         it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) return quorlane::Error::New("invalid value for field `code`: expected i32");
    out.code = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  if (auto it = value.find("msg"); it != value.end()) {
    if (!it->is_string()) return quorlane::Error::New("invalid type for field `msg`: expected a string");
    out.msg = it->get<std::string>();
  }
  // Absent or null data leaves the token empty without an error, but a data object must have a
  // string token.
  if (auto it = value.find("data"); it != value.end() && !it->is_null()) {
    const std::string name = "struct " + std::string(record);
    if (!it->is_object()) return quorlane::Error::New("invalid type: expected " + name);
    auto token = it->find("token");
    if (token == it->end()) return quorlane::Error::New("missing field `token` in " + name);
    if (!token->is_string()) {
      return quorlane::Error::New("invalid type for field `token` in " + name + ": expected a string");
    }
    out.token = token->get<std::string>();
  }
  return out;
}

}  // namespace tamrik
