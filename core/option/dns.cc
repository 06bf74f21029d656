/*
 * Reads the "dns" section in passes, because its parts depend on one another. The legacy fake-IP
 * block comes first and travels in the context while the servers are decoded; each server picks
 * its record by type, and a legacy entry is upgraded on the spot. Servers that turned into fixed
 * response codes are then dropped from the list, and the rules that route to them are changed into
 * predefined replies.
 */
#include "core/option/dns.h"

#include <map>

#include "core/common/service/registry.h"
#include "core/experimental/deprecated/manager.h"
#include "core/experimental/deprecated/notes.h"
#include "core/option/options_registry.h"
#include "core/option/rule_codec.h"
#include "core/option/typed.h"

namespace quorlane::option {
namespace {

// Rules that route to a legacy rcode server answer with its code instead.
// Sub-rules of logical rules are rewritten too: left alone they would
// route to a server that no longer exists.
void RewriteRcodeRules(std::vector<DNSRule>& rules, const std::map<std::string, int>& codes) {
  for (DNSRule& rule : rules) {
    DNSRuleAction* action = rule.Action();
    // Null for a rule whose type is neither default nor logical; such a rule has nothing to
    // rewrite.
    if (!action) continue;
    if (action->action == kRuleActionRoute) {
      auto it = codes.find(action->route_options.server);
      if (it != codes.end()) {
        // With a server "block" of code 3, a rule that routes to "block" becomes a predefined
        // reply with rcode 3. Its route options stay filled but no longer count, since the action
        // name decides what is written.
        action->action = kRuleActionPredefined;
        action->predefined_options.rcode = DNSRCode{it->second};
      }
    }
    if (rule.type == kRuleTypeLogical) RewriteRcodeRules(rule.logical_options.rules, codes);
  }
}

}  // namespace

Error DNSServerOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  TypedHeader header;
  if (Error e = ReadLenient(value, header, state, true)) return e;
  auto registry = service::FromContext<DNSTransportOptionsRegistry>(state.ctx);
  if (!registry) return Error::New("missing DNS transport options registry in context");
  std::shared_ptr<AnyOptions> record;
  if (header.type.empty() || header.type == kDNSTypeLegacy) {
    // An absent type gets the name as well, so the check after decoding sees one spelling for both
    // ways of writing a legacy entry.
    header.type = kDNSTypeLegacy;
    record = MakeOptions<LegacyDNSServerOptions>();
    deprecated::Report(state.ctx, deprecated::kLegacyDNSTransport);
  } else {
    record = registry->CreateOptions(header.type);
    if (!record) return Error::New("unknown transport type: " + header.type);
  }
  json::RestDecoder decode = [&record](const json::Value& rest, json::DecodeState& s) {
    json::DecodeState inner = s.Fresh(true);
    return record->Decode(rest, inner);
  };
  // The record is given the entry without the header's keys, since those belong to the entry and
  // were read above.
  if (Error e = json::DecodeExcludingKeys(value, json::RecordKeys<TypedHeader>(), decode, state)) return e;
  type = header.type;
  tag = header.tag;
  options = std::move(record);
  // Upgrade is passed only the context and works on this entry, so type, tag and options must be
  // stored before the call.
  if (type == kDNSTypeLegacy) return Upgrade(state.ctx);
  return {};
}

Result<json::Value> DNSServerOptions::EncodeJSON(json::EncodeState& state) const {
  // The legacy form has no "type" of its own.
  return EncodeTypedEntry(type == kDNSTypeLegacy ? std::string() : type, tag, options, state);
}

Error DNSOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  LegacyDNSOptions block;
  if (Error e = ReadLenient(value, block, state, true)) return e;
  Context ctx = state.ctx;
  if (block.fakeip && block.fakeip->enabled) {
    deprecated::Report(ctx, deprecated::kLegacyDNSFakeIPOptions);
    // Has to happen before the servers are decoded below, as they see the block only through this
    // context. The context holds its own copy of the block.
    ctx = ctx.WithValue(std::make_shared<LegacyDNSFakeIPOptions>(*block.fakeip));
  }
  RawDNSOptions raw;
  json::DecodeState section{ctx, true, {}, {}};
  if (Error e = DecodeRest<LegacyDNSOptions>(value, raw, section, true)) return e;

  std::map<std::string, int> codes;
  std::vector<DNSServerOptions> servers;
  servers.reserve(raw.servers.size());
  // Splits the list: rcode servers leave only their tag and code behind, the others keep their
  // order. If two rcode servers share a tag, the later code wins.
  for (auto& server : raw.servers) {
    if (server.type == kDNSTypeLegacyRcode) {
      const auto* rcode = server.OptionsAs<LegacyRcodeDNSServerOptions>();
      codes[server.tag] = rcode ? rcode->rcode : 0;
      continue;
    }
    servers.push_back(std::move(server));
  }
  raw.servers = std::move(servers);
  // Runs after the whole list has been walked, so a rule finds its server wherever that stands in
  // the list.
  if (!codes.empty()) RewriteRcodeRules(raw.rules, codes);
  static_cast<RawDNSOptions&>(*this) = std::move(raw);
  legacy = {};
  return {};
}

Result<json::Value> DNSOptions::EncodeJSON(json::EncodeState& state) const {
  // This is the path for a section that was read, because reading clears the legacy block; the
  // merge below serves a block set by code.
  if (!legacy.fakeip) return json::WriteRecord(static_cast<const RawDNSOptions&>(*this), state);
  return json::MergeObjects(state, static_cast<const RawDNSOptions&>(*this), legacy);
}

}  // namespace quorlane::option
