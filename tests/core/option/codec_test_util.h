// Reads and writes one option value as JSON text, for the table tests.
#pragma once

#include <string>
#include <string_view>

#include "core/common/json/document.h"

namespace quorlane::option::codec_text {

// Reads one JSON text into T; returns the error text ("" on success).
template <typename T>
std::string Read(std::string_view text, T& out, bool strict = true) {
  auto v = json::ParseJSON(text);
  if (!v.ok()) return "parse: " + v.error().Text();
  json::DecodeState state = json::DecodeState::Plain(strict);
  Error e = json::Decode(*v, out, state);
  return e ? e.Text() : "";
}

// The JSON text T writes, or "error: " and the error's text.
template <typename T>
std::string Write(const T& value) {
  auto v = json::Encode(value);
  return v.ok() ? v->dump() : "error: " + v.error().Text();
}

}  // namespace quorlane::option::codec_text
