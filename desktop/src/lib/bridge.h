// The page bridge: calls from the page arrive as one JSON message each,
// pass the access check and reach their command's handler, which answers
// through a reply that settles the page's promise exactly once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/result.h"
#include "desktop/src/lib/access.h"

namespace tamrik {

using Json = nlohmann::ordered_json;

// Settles one page call. The first Resolve or Reject wins; a reply dropped
// without either rejects the call, so no promise is left pending.
class Reply {
 public:
  // `settle` receives true and the JSON value, or false and the failure text.
  explicit Reply(std::function<void(bool ok, const Json& value)> settle) : settle_(std::move(settle)) {}
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void Resolve(const Json& value);
  void Reject(std::string_view text);
  bool settled() const { return settled_; }

 private:
  std::function<void(bool, const Json&)> settle_;
  bool settled_ = false;
};

struct Invocation {
  std::string command;
  Json args;  // always an object
  CallSource source;
  std::shared_ptr<Reply> reply;
};

using CommandHandler = std::function<void(Invocation&)>;

class Bridge {
 public:
  explicit Bridge(const AccessAuthority& authority) : authority_(authority) {}

  // The program's own commands, by exact name.
  void AddCommand(std::string name, CommandHandler handler);
  // Shell commands, by key ("plugin:window|show").
  void AddPluginCommand(std::string key, CommandHandler handler);

  // Handles one message {"cmd": name, "args": {...}} from `source`. Every
  // path ends in exactly one settlement of `reply`.
  void Handle(std::string_view message, const CallSource& source, std::shared_ptr<Reply> reply);

  const AccessAuthority& authority() const { return authority_; }

 private:
  const AccessAuthority& authority_;
  std::map<std::string, CommandHandler, std::less<>> own_;
  std::map<std::string, CommandHandler, std::less<>> plugins_;
};

// Argument readers: the value of `key` in the call's arguments, or the
// text that rejects the call, naming the key and the command.
quorlane::Result<bool> ArgBool(const Invocation& call, std::string_view key);
quorlane::Result<std::string> ArgString(const Invocation& call, std::string_view key);
quorlane::Result<std::int64_t> ArgInteger(const Invocation& call, std::string_view key);
// An optional text argument: missing or null gives an empty optional.
quorlane::Result<std::optional<std::string>> ArgOptionalString(const Invocation& call, std::string_view key);

// The text that rejects a call for its argument `key`: names the key, the
// command and `why`.
quorlane::Error ArgError(const Invocation& call, std::string_view key, const std::string& why);
// How argument errors name a JSON value's type ("string \"x\"", "sequence").
std::string TypeName(const Json& value);

// The text that rejects a call of an unknown command.
std::string CommandNotFound(std::string_view name);

}  // namespace tamrik
