/*
 * Turns an argument list into typed values that callers read through pointers handed out at
 * registration. Flags are registered first; Parse then splits each argument into name and value,
 * looks the flag up with Find and stores through Set. ParseBool and ParseInt return short errors,
 * which Parse wraps in a full message for Fail to print with the usage listing. The values live
 * inside the FlagSet, so the pointers last only as long as it does.
 */
#include "helper/flags.h"

#include <algorithm>
#include <climits>
#include <iostream>

#include "helper/text_format.h"

namespace corvane {
namespace {

using quorlane::Error;

const Error& ErrParse() {
  static const Error e = Error::New("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

// Accepts exactly these spellings, so "yes" and "tRUE" fail. On failure *out keeps its value.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

// Underscores may only separate digits or follow a base prefix.
bool UnderscoresOk(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  if (s.size() - i >= 2 && s[i] == '0') {
    char b = static_cast<char>(s[i + 1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i += 2;
      // The prefix counts as a digit, so "0x_1F" passes, while "_1", "1__0" and "1_" fail.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer with an optional base prefix (0x, 0o, 0b, or 0
// for octal).
Error ParseInt(const std::string& text, int64_t* out) {
  std::string s = text;
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', i = 1;
  int base = 10;
  bool prefixed = false;
  // A bare "0" is too short for this test and stays decimal; "010" is octal and gives 8.
  if (s.size() - i >= 2 && s[i] == '0') {
    char b = static_cast<char>(s[i + 1] | 0x20);
    if (b == 'x')
      base = 16, i += 2, prefixed = true;
    else if (b == 'o')
      base = 8, i += 2, prefixed = true;
    else if (b == 'b')
      base = 2, i += 2, prefixed = true;
    else
      base = 8, i += 1, prefixed = true;
  }
  if (i >= s.size() && !(prefixed && base == 8)) return ErrParse();
  bool underscores = false;
  unsigned __int128 value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return ErrParse();
    // Letters map to 10 and up, so this one test also rejects letters outside the base. "0x1F"
    // gives 1, then 1 * 16 + 15 = 31.
    if (d >= base) return ErrParse();
    value = value * base + d;
    // The cap at 2^64 keeps the 128-bit value from wrapping on long input and still lies above
    // both limits below. The loop goes on, so a bad digit further along gives a parse error, not a
    // range error.
    if (value > (static_cast<unsigned __int128>(1) << 64)) value = static_cast<unsigned __int128>(1) << 64;
  }
  if (underscores && !UnderscoresOk(s)) return ErrParse();
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  unsigned __int128 limit = neg ? static_cast<unsigned __int128>(INT64_MAX) + 1 : INT64_MAX;
  if (value > limit) return ErrRange();
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
  return {};
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  // Adding at the end of a deque leaves its elements in place, so pointers returned earlier stay
  // valid while more flags are registered. A vector could move them.
  std::string* v = &strings_.emplace_back(def);
  flags_.push_back(Flag{name, usage, Kind::kString, def, v, nullptr, nullptr});
  return v;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // A deque<bool> holds real bool objects, unlike vector<bool>, so a bool* can point at one.
  bool* v = &bools_.emplace_back(def);
  flags_.push_back(Flag{name, usage, Kind::kBool, def ? "true" : "false", nullptr, v, nullptr});
  return v;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  int64_t* v = &ints_.emplace_back(def);
  flags_.push_back(Flag{name, usage, Kind::kInt, std::to_string(def), nullptr, nullptr, v});
  return v;
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Error FlagSet::Fail(std::string text) const {
  *out_ << text << "\n";
  PrintUsage();
  return Error::New(std::move(text));
}

Error FlagSet::Set(Flag& f, const std::string& value) const {
  switch (f.kind) {
    case Kind::kString:
      *f.str = value;
      return {};
    case Kind::kBool:
      if (!ParseBool(value, f.boolean)) return ErrParse();
      return {};
    case Kind::kInt:
      return ParseInt(value, f.integer);
  }
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-o=a=b" sets o to "a=b", and "-o=" counts as an explicit empty
    // value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a command can define its own -h.
      if (name == "help" || name == "h") {
        PrintUsage();
        return ErrHelp();
      }
      return Fail("flag provided but not defined: -" + name);
    }
    // A boolean flag does not take the next argument: "-v false" sets v to true and leaves "false"
    // as the first remaining argument. Turning it off needs the form "-v=false".
    if (f->kind == Kind::kBool) {
      if (has_value) {
        if (Error err = Set(*f, value))
          return Fail("invalid boolean value " + Quoted(value) + " for -" + name + ": " + err.Text());
      } else {
        *f->boolean = true;
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" passes a negative number.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (Error err = Set(*f, value))
      return Fail("invalid value " + Quoted(value) + " for flag -" + name + ": " + err.Text());
  }
  // Reached only on success. After an error Args() keeps its earlier content, while flags set
  // before the error keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // "  -v" is exactly four characters, so a one-letter boolean flag has its usage on the same
    // line; longer heads push it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    bool zero = (f->kind == Kind::kString && f->def_text.empty()) ||
                (f->kind == Kind::kBool && f->def_text == "false") || (f->kind == Kind::kInt && f->def_text == "0");
    if (!zero) {
      if (f->kind == Kind::kString)
        line += " (default " + Quoted(f->def_text) + ")";
      else
        line += " (default " + f->def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const { *out_ << "Usage of " << name_ << ":\n" << Defaults(); }

}  // namespace corvane
