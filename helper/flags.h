// A small command-line flag parser for the helper's commands.
//
// Flags are written "-name" or "--name", with the value as the next argument
// or after "=". A boolean flag alone means true. Parsing stops at the first
// argument that is not a flag, or after "--". On an error the parser writes
// the error and the flag listing to its output; "-h" and "-help" write the
// listing and fail with "flag: help requested".
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace corvane {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);

  quorlane::Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of NAME:" and the listing of every flag.
  void PrintUsage() const;
  std::string Defaults() const;

  // Where errors and the listing go (standard error by default).
  void SetOutput(std::ostream* out) { out_ = out; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    int64_t* integer = nullptr;
  };
  Flag* Find(const std::string& name);
  quorlane::Error Fail(std::string text) const;
  quorlane::Error Set(Flag& f, const std::string& value) const;

  std::string name_;
  std::deque<Flag> flags_;
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<int64_t> ints_;
  std::vector<std::string> rest_;
  std::ostream* out_;
};

// The error that "-h" and "-help" give.
const quorlane::Error& ErrHelp();

}  // namespace corvane
