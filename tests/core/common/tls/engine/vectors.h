// Readers of the published vectors the engine's tests check against: the
// TLS 1.3 example handshakes (hex values under labelled steps) and the
// ML-KEM files ("name = hex" lines).
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"

namespace quorlane::tlsengine::testing {

inline std::string VectorPath(const std::string& name) {
  return std::string(testutil::SourceDir()) + "/tests/core/common/tls/engine/vectors/" + name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}
template <typename C>
std::string ToHex(const C& c) {
  return ToHex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

// The example-handshake document with its page breaks taken out, searched
// by section, step and label.
class Traces {
 public:
  Traces() {
    std::istringstream in(ReadFile(VectorPath("tls13-traces.txt")));
    std::string line;
    bool in_break = false;
    while (std::getline(in, line)) {
      if (line.rfind("Thomson ", 0) == 0) {
        // A page break: the blank lines around it go, so a value that runs
        // over it stays one block. A blank line is put back when a new
        // label or step starts after the break.
        while (text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "\n\n") == 0) text_.pop_back();
        in_break = true;
        continue;
      }
      if (in_break) {
        if (line.empty() || line.find("Internet-Draft") != std::string::npos || line[0] == '\f') continue;
        if (line.find(':') != std::string::npos) text_ += '\n';
        in_break = false;
      }
      text_ += line;
      text_ += '\n';
    }
  }
  bool loaded() const { return !text_.empty(); }

  // The bytes under `label` (e.g. "expanded") in the first step after
  // `step` (a substring of the step's line) in the section titled
  // `section`. Empty when not found.
  std::vector<uint8_t> Value(const std::string& section, const std::string& step, const std::string& label,
                             int skip_steps = 0) const {
    // The table of contents names every section first; the body comes last.
    size_t at = text_.rfind("\n" + section);
    if (at == std::string::npos) return {};
    for (int i = 0; i <= skip_steps; ++i) {
      at = text_.find(step, at + 1);
      if (at == std::string::npos) return {};
    }
    at = text_.find(label + " (", at);
    if (at == std::string::npos) return {};
    at = text_.find("):", at);
    const size_t end = text_.find("\n\n", at);
    return FromHex(text_.substr(at + 2, end - at - 2));
  }

 private:
  std::string text_;
};

// "name = hex" lines; a repeated name gets the suffix "#2", "#3" ….
inline std::map<std::string, std::vector<uint8_t>> ReadNamedHex(const std::string& text) {
  std::map<std::string, std::vector<uint8_t>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 3);
    if (value.empty() || value[0] == '{') continue;  // coefficient listings
    std::string key = name;
    for (int n = 2; out.count(key); ++n) key = name + "#" + std::to_string(n);
    out[key] = FromHex(value);
  }
  return out;
}

}  // namespace quorlane::tlsengine::testing
