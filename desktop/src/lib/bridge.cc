/*
 * Carries a page call from raw JSON to its handler. Handle parses the message, asks the access
 * authority and picks one of two handler maps by the decision. Handlers read their arguments with
 * the Arg functions and settle the shared Reply, which also takes the failures met before a
 * handler runs. A handler may keep a copy of the Invocation and answer later.
 */
#include "desktop/src/lib/bridge.h"

namespace tamrik {

// Scalars other than null carry their value in the text, such as integer `5`; arrays and objects
// give just a word.
std::string TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

quorlane::Error ArgError(const Invocation& call, std::string_view key, const std::string& why) {
  return quorlane::Error::New("invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + why);
}

namespace {

// The pointer returned leads into call.args, so it holds only while the call lives and its
// arguments stay unchanged.
quorlane::Result<const Json*> Lookup(const Invocation& call, std::string_view key) {
  const auto found = call.args.find(key);
  if (found == call.args.end()) {
    return ArgError(call, key, "command " + call.command + " missing required key " + std::string(key));
  }
  return &*found;
}

}  // namespace

Reply::~Reply() {
  // Reached when the last shared_ptr to the reply goes, which covers a handler that returns
  // without settling or keeping its call.
  if (!settled_) Reject("the command ended without a reply");
}

void Reply::Resolve(const Json& value) {
  if (settled_) return;
  // Set before settle_ runs, so a second settlement made from inside the callback is ignored.
  settled_ = true;
  settle_(true, value);
}

void Reply::Reject(std::string_view text) {
  if (settled_) return;
  settled_ = true;
  settle_(false, Json(std::string(text)));
}

std::string CommandNotFound(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void Bridge::AddCommand(std::string name, CommandHandler handler) { own_[std::move(name)] = std::move(handler); }

void Bridge::AddPluginCommand(std::string key, CommandHandler handler) {
  plugins_[std::move(key)] = std::move(handler);
}

void Bridge::Handle(std::string_view message, const CallSource& source, std::shared_ptr<Reply> reply) {
  // With exceptions off, malformed text yields a discarded value, which fails is_object like any
  // other non-object.
  Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply->Reject("invalid bridge message");
    return;
  }
  Invocation call;
  call.command = parsed["cmd"].get<std::string>();
  call.source = source;
  // reply is empty after this move, so the paths below must use call.reply.
  call.reply = std::move(reply);
  if (parsed.contains("args")) {
    if (!parsed["args"].is_object()) {
      call.reply->Reject("invalid args for command `" + call.command + "`: expected a map");
      return;
    }
    call.args = std::move(parsed["args"]);
  } else {
    call.args = Json::object();
  }

  const AccessDecision decision = authority_.Check(call.command, source);
  if (decision.kind == AccessDecision::kRefused) {
    call.reply->Reject(decision.refusal);
    return;
  }
  // The decision alone picks the map, so a command registered only in the other one is reported as
  // not found.
  auto& handlers = decision.kind == AccessDecision::kOwnCommand ? own_ : plugins_;
  const auto handler = handlers.find(call.command);
  if (handler == handlers.end()) {
    call.reply->Reject(CommandNotFound(call.command));
    return;
  }
  // The handler gets a reference to a local, so work that outlasts this function has to copy the
  // call.
  handler->second(call);
}

quorlane::Result<bool> ArgBool(const Invocation& call, std::string_view key) {
  QL_ASSIGN_OR_RETURN(const Json* value, Lookup(call, key));
  if (!value->is_boolean()) {
    return ArgError(call, key, "invalid type: " + TypeName(*value) + ", expected a boolean");
  }
  return value->get<bool>();
}

quorlane::Result<std::string> ArgString(const Invocation& call, std::string_view key) {
  QL_ASSIGN_OR_RETURN(const Json* value, Lookup(call, key));
  if (!value->is_string()) {
    return ArgError(call, key, "invalid type: " + TypeName(*value) + ", expected a string");
  }
  return value->get<std::string>();
}

quorlane::Result<std::int64_t> ArgInteger(const Invocation& call, std::string_view key) {
  QL_ASSIGN_OR_RETURN(const Json* value, Lookup(call, key));
  // Unsigned numbers count as integers too; only those that fit are taken.
  if (value->is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // as well, so this test must come first. 5 is returned here; 9223372036854775808, one past
    // INT64_MAX, falls through to the error.
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  return ArgError(call, key, "invalid type: " + TypeName(*value) + ", expected i64");
}

quorlane::Result<std::optional<std::string>> ArgOptionalString(const Invocation& call, std::string_view key) {
  const auto found = call.args.find(key);
  // Missing and null both mean not given; an empty string is a value and is returned as one.
  if (found == call.args.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return ArgError(call, key, "invalid type: " + TypeName(*found) + ", expected a string");
  }
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace tamrik
