/*
 * Turns a configuration text into an Options tree and back. Reading parses the text, decodes the
 * tree through Options::DecodeJSON and ends with a check for duplicate tags. The certificate
 * section decodes itself with its own state and fills in a default store.
 */
#include "core/option/options.h"

#include <set>

#include "core/common/quote.h"
#include "core/common/json/document.h"

namespace quorlane::option {
namespace {

// An entry's key in its tag set: its tag, or its position when untagged.
template <typename Entry>
std::string EntryKey(const Entry& entry, size_t index) {
  // The third untagged entry has the key "2".
  return entry.tag.empty() ? std::to_string(index) : entry.tag;
}

Error CheckTags(const Options& options) {
  std::set<std::string> inbound_keys;
  for (size_t i = 0; i < options.inbounds.size(); ++i) {
    std::string key = EntryKey(options.inbounds[i], i);
    if (!inbound_keys.insert(key).second) return Error::New("duplicate inbound tag: " + Escape(key));
  }
  std::set<std::string> outbound_keys;
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    std::string key = EntryKey(options.outbounds[i], i);
    if (!outbound_keys.insert(key).second) return Error::New("duplicate outbound/endpoint tag: " + Escape(key));
  }
  // Endpoints go into the set the outbounds filled, so an endpoint cannot reuse an outbound's tag.
  for (size_t i = 0; i < options.endpoints.size(); ++i) {
    std::string key = EntryKey(options.endpoints[i], i);
    if (!outbound_keys.insert(key).second) return Error::New("duplicate outbound/endpoint tag: " + Escape(key));
  }
  return {};
}

}  // namespace

Error CertificateOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  json::DecodeState lenient = state.Fresh(false);
  if (Error e = json::ReadRecord(value, *this, lenient)) return e;
  // A soft error does not stop ReadRecord, so it has to be looked for separately after the read.
  if (lenient.first_soft) return lenient.first_soft;
  if (store.empty()) store = "system";
  return {};
}

Result<json::Value> CertificateOptions::EncodeJSON(json::EncodeState& state) const {
  auto v = json::WriteRecord(*this, state);
  // Decoding puts "system" back when the key is missing, so dropping it here loses nothing.
  if (v.ok() && store == "system") v->erase("store");
  return v;
}

Error Options::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  json::DecodeState strict = state.Fresh(true);
  if (Error e = json::ReadRecord(value, *this, strict)) return e;
  if (strict.first_soft) return strict.first_soft;
  // Runs last because it needs all three entry lists filled.
  return CheckTags(*this);
}

Result<Options> ReadConfigDocument(const Context& ctx, std::string_view document) {
  std::string filtered;
  auto tree = json::ParseDocument(document, &filtered);
  if (!tree.ok()) return tree.error();
  Options options;
  json::DecodeState state{ctx, true, {}, {}};
  if (Error e = json::Codec<Options>::Read(*tree, options, state)) return e;
  if (state.first_soft) return state.first_soft;
  // Kept only after a successful decode; moving is fine, as filtered is not used again.
  options.RawMessage = std::move(filtered);
  return options;
}

Result<std::string> WriteConfigDocument(const Context& ctx, const Options& options) {
  json::EncodeState state{ctx};
  auto tree = json::Encode(options, state);
  // An indent of -1 gives compact output on one line, and the false keeps non-ASCII text
  // unescaped.
  if (!tree.ok()) return tree.error();
  // Texts that are no valid UTF-8 are written with replacement characters
  // rather than failing the whole document.
  return tree->dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace quorlane::option
