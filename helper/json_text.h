// JSON handling for rendering core configurations: objects whose member
// values stay raw text (so that parts the helper does not touch keep their
// text), and an encoder for the parts it rebuilds (keys in byte order,
// "<", ">" and "&" escaped, integral numbers without a fraction).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/result.h"

namespace corvane::jsontext {

// Members of an object; each value is compact raw JSON text. Keys are kept
// in byte order, which is the order they are written in.
using RawObject = std::map<std::string, std::string>;

// Checks that `text` is exactly one strict JSON value (no comments, no
// trailing commas). Error texts name the offending character.
quorlane::Error Validate(std::string_view text);

// Reads an object into raw members. JSON null reads as an empty object;
// empty text fails with "unexpected end of JSON input".
quorlane::Result<RawObject> ParseRawObject(std::string_view text);

// Reads any JSON value.
quorlane::Result<nlohmann::json> ParseValue(std::string_view text);

// Reads a list whose elements are objects (or null). JSON null reads as an
// empty list.
quorlane::Result<std::vector<nlohmann::json>> ParseObjectList(std::string_view text);

// Reads a JSON object (null reads as a null value, meaning no object).
quorlane::Result<nlohmann::json> ParseObject(std::string_view text);

std::string Encode(const nlohmann::json& value);
std::string Encode(const std::vector<nlohmann::json>& list);
std::string Encode(const RawObject& object);

// A text as a JSON string (with quotes), and the same without the quotes.
std::string Quote(std::string_view text);
std::string EscapeInner(std::string_view text);

// Removes white space between tokens and escapes "<", ">", "&", U+2028 and
// U+2029 inside strings. `text` must be valid JSON.
std::string Compact(std::string_view text);

// Re-indents compact JSON with two blanks per level; empty objects and lists
// stay "{}" and "[]".
std::string Indent(std::string_view compact);

// A member's new name and value as raw JSON text; an empty field keeps the
// text's own (and the members inside a kept value are visited in turn).
struct MemberEdit {
  std::string key;
  std::string value;
};
// Asked about every object member at any depth, with its name decoded, its
// name as written (with quotes) and its value's raw text.
using MemberEditor = std::function<quorlane::Result<MemberEdit>(std::string_view name, std::string_view raw_name,
                                                                std::string_view raw_value)>;

// Applies `edit` to every member of `text`; everything else keeps its text.
// The editor's first error ends the walk and is returned.
quorlane::Result<std::string> EditMembers(std::string_view text, const MemberEditor& edit);

// Replaces the value of every member named `key`, at any depth, by the raw
// JSON text `replacement`; everything else keeps its text.
quorlane::Result<std::string> ReplaceMemberValues(std::string_view text, std::string_view key,
                                                  std::string_view replacement);

// The JSON kind of a value as a word: "object", "array", "string",
// "number", "bool" or "null".
std::string_view KindName(const nlohmann::json& value);

}  // namespace corvane::jsontext
