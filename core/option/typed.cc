/*
 * Reads and writes entries whose "type" key decides which record holds the remaining keys.
 * Decoding goes over the same object twice: once for the header, then, when the factory has made a
 * record for that type, once more for everything else. Encoding writes the header and the record
 * separately and merges them into one object.
 */
#include "core/option/typed.h"

#include "core/common/quote.h"
#include "core/option/listen.h"
#include "core/option/migration.h"

namespace quorlane::option {

Error DecodeTypedEntry(const json::Value& object, json::DecodeState& state, const TypedKindTexts& texts,
                       const OptionsFactory* factory, std::string& type, std::string& tag,
                       std::shared_ptr<AnyOptions>& options) {
  // The header first, ignoring the rest of the keys.
  TypedHeader header;
  // Must be lenient: the object still holds the record's own keys, which the header does not know.
  json::DecodeState lenient = state.Fresh(false);
  if (Error e = json::Decode(object, header, lenient)) return e;
  if (!factory) return Error::New(texts.no_registry);
  // Comes before the factory call so that "dns" gets this text rather than the unknown-type one.
  if (texts.refuse_dns_type && header.type == "dns")
    return Error::New(
        "dns outbound is deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, use rule actions instead");
  std::shared_ptr<AnyOptions> record = header.type.empty() ? nullptr : (*factory)(header.type);
  if (!record) return Error::New(texts.unknown_type + Escape(header.type));
  AnyOptions* target = record.get();
  json::RestDecoder decode_rest = [target](const json::Value& rest, json::DecodeState& s) {
    json::DecodeState inner = s.Fresh(true);
    if (Error e = target->Decode(rest, inner)) return e;
    // Hands on a soft error noted in the inner state, which would otherwise vanish with it.
    return inner.first_soft;
  };
  if (Error e = json::DecodeExcludingKeys(object, json::RecordKeys<TypedHeader>(), decode_rest, state)) return e;
  if (texts.legacy_fields) {
    if (ListenOptions* listen = record->ListenOptionsWrapper(); listen && listen->InboundOptions::LegacySet()) {
      std::string text = texts.legacy_fields;
      // The inbound text ends in "checkout migration: " and needs the address appended; the
      // outbound text, marked by refuse_dns_type, is already complete.
      if (!texts.refuse_dns_type) text += kInboundMigrationURL;
      return Error::New(std::move(text));
    }
  }
  // The outputs are set only after every check has passed, so a failed decode leaves the caller's
  // values alone.
  type = std::move(header.type);
  tag = std::move(header.tag);
  options = std::move(record);
  return {};
}

Result<json::Value> EncodeTypedEntry(const std::string& type, const std::string& tag,
                                     const std::shared_ptr<AnyOptions>& options, json::EncodeState& state) {
  TypedHeader header{type, tag};
  auto head = json::Encode(header, state);
  if (!head.ok()) return head.error();
  if (!options) return head;
  auto body = options->Encode(state);
  if (!body.ok()) return body.error();
  return json::MergeValues({std::move(*head), std::move(*body)});
}

}  // namespace quorlane::option
