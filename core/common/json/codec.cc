/*
 * Builds the codec's error texts and matches the keys of a document to the declared fields of a
 * record. ReadRecord calls Bind first, then each field fetches its value through Find, and Finish
 * hands back a hard error. The matches are pointers into the document, which must stay alive and
 * unchanged meanwhile.
 */
#include "core/common/json/codec.h"

#include <fmt/format.h>

#include "core/common/quote.h"

namespace quorlane::json {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z must be equal as they are, so non-ASCII letters do not fold.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      // Includes the value, so 70000 for a uint16 reads "cannot unmarshal number 70000".
      return "number " + v.dump();
    default:
      return "value";
  }
}

Error MismatchError(const Value& v, std::string_view type_name, const DecodeState& state) {
  if (state.field.empty())
    return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), type_name));
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), state.field, type_name));
}

Error UnknownFieldError(std::string_view key) { return Error::New("json: unknown field " + Quote(key)); }

std::string FirstToken(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array:
      return "[";
    case Value::value_t::object:
      return "{";
    default:
      // The replace handler keeps invalid UTF-8 from making dump throw.
      return Escape(v.dump(-1, ' ', false, Value::error_handler_t::replace));
  }
}

void RecordReader::Bind(const std::vector<std::string>& declared) {
  matched_keys_ = declared;
  matched_.assign(declared.size(), {nullptr, nullptr});
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    const std::string& key = it.key();
    // The size of the list stands for "no match".
    size_t found = declared.size();
    for (size_t i = 0; i < declared.size(); ++i)
      if (declared[i] == key) {
        found = i;
        break;
      }
    // Runs only after no exact match was found, so with fields "id" and "ID" the key "ID" takes
    // the second.
    if (found == declared.size())
      for (size_t i = 0; i < declared.size(); ++i)
        if (EqualFoldAscii(declared[i], key)) {
          found = i;
          break;
        }
    if (found == declared.size()) {
      if (state_.strict) state_.Soft(UnknownFieldError(key));
      continue;
    }
    // A later key for the same field replaces an earlier one.
    matched_[found] = {&key, &it.value()};
  }
}

const Value* RecordReader::Find(std::string_view key) const {
  for (size_t i = 0; i < matched_keys_.size(); ++i)
    if (matched_keys_[i] == key) return matched_[i].second;
  // Null makes Field return early, leaving the member's earlier value in place.
  return nullptr;
}

// Soft errors stay in the state, where Decode picks up the first.
Error RecordReader::Finish() { return hard_; }

}  // namespace quorlane::json
