/*
 * Converts rule sets, their headless rules and source-format rule files between JSON values and
 * option records. Decoding a rule set or rule file takes two passes over the same object: a
 * lenient header read yields the type or version, then DecodeRest fills the options that belong to
 * it. Encoding merges a header with those options and leaves out the header values that decoding
 * can work out again. ReadRuleSetSource starts from text and ends in a PlainRuleSetCompat, whose
 * Upgrade hands out the rules.
 */
#include "core/option/rule_set.h"

#include "core/common/json/document.h"
#include "core/option/rule_codec.h"
#include "core/option/url_parts.h"

namespace quorlane::option {

bool DefaultHeadlessRule::IsValid() const {
  // "invert" alone matches nothing, so it does not make a rule valid. The matcher members have no
  // JSON keys and need their own tests.
  return HasKeyExcept(*this, "invert") || DomainMatcher || SourceIPSet || IPSet || !AdGuardDomain.empty() ||
         AdGuardDomainMatcher;
}

Error HeadlessRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  return DecodeRuleForms(value, *this, state, {.header_with_context = false, .form_with_context = false});
}

Result<json::Value> HeadlessRule::EncodeJSON(json::EncodeState& state) const { return EncodeRuleForms(*this, state); }

bool HeadlessRule::IsValid() const { return RuleFormsValid(*this, true, "unknown rule type"); }

std::string DefaultRuleSetFormat(std::string_view path_or_url) {
  std::string path(path_or_url);
  // For a URL just the path is searched. Otherwise "a.json?v=1.2" would end in ".2" and imply no
  // format.
  if (auto parts = ParseURLParts(path_or_url)) path = parts->path;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return "";
  size_t sep = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: in "conf.d/rules" the dot is at 4 and
  // the slash at 6, so no format is implied.
  if (sep != std::string::npos && sep > dot) return "";
  std::string_view ext = std::string_view(path).substr(dot);
  if (ext == ".qlk" || ext == ".zod") return kRuleSetFormatBinary;
  if (ext == ".json") return kRuleSetFormatSource;
  return "";
}

Error RuleSet::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RuleSetHeader header;
  if (Error e = ReadLenient(value, header, state, false)) return e;
  if (header.tag.empty()) return Error::New("missing tag");
  tag = header.tag;
  format = header.format;
  Error error;
  if (header.type.empty() || header.type == kRuleSetTypeInline) {
    type = kRuleSetTypeInline;
    error = DecodeRest<RuleSetHeader>(value, inline_options, state, false);
  } else if (header.type == kRuleSetTypeLocal) {
    type = kRuleSetTypeLocal;
    error = DecodeRest<RuleSetHeader>(value, local_options, state, false);
  } else if (header.type == kRuleSetTypeRemote) {
    type = kRuleSetTypeRemote;
    error = DecodeRest<RuleSetHeader>(value, remote_options, state, false);
  } else {
    return Error::New("unknown rule-set type: " + header.type);
  }
  if (error) return error;
  if (type == kRuleSetTypeInline) {
    // Inline rules are not read from a file, so a given format is dropped before the checks below.
    format.clear();
    return {};
  }
  // This has to follow the decoding of the options, since it needs their path or URL. "geo.qlk"
  // gives "binary"; "geo.txt" gives nothing and ends in "missing format".
  if (format.empty())
    format = DefaultRuleSetFormat(type == kRuleSetTypeLocal ? local_options.path : remote_options.url);
  if (format.empty()) return Error::New("missing format");
  if (format != kRuleSetFormatBinary && format != kRuleSetFormatSource)
    return Error::New("unknown rule-set format: " + format);
  return {};
}

Result<json::Value> RuleSet::EncodeJSON(json::EncodeState& state) const {
  RuleSetHeader header{type, tag, format};
  if (type.empty() || type == kRuleSetTypeInline) {
    header.type.clear();
    return json::MergeObjects(state, header, inline_options);
  }
  if (type == kRuleSetTypeLocal) {
    // The format is kept only where the path does not imply it: "a.json" with "source" drops the
    // key, "a.json" with "binary" keeps it.
    if (format == DefaultRuleSetFormat(local_options.path)) header.format.clear();
    return json::MergeObjects(state, header, local_options);
  }
  if (type == kRuleSetTypeRemote) {
    if (format == DefaultRuleSetFormat(remote_options.url)) header.format.clear();
    return json::MergeObjects(state, header, remote_options);
  }
  return Error::New("unknown rule-set type: " + type);
}

namespace {

struct RuleSetVersionHeader {
  uint8_t version = 0;
  template <class V>
  void Fields(V& v) {
    v.Field("version", version, json::kAlways);
  }
};

Error UnknownVersion(uint8_t version) { return Error::New("unknown rule-set version: " + std::to_string(version)); }

}  // namespace

Error PlainRuleSetCompat::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RuleSetVersionHeader header;
  if (Error e = ReadLenient(value, header, state, false)) return e;
  // Zero is the field's default, so an absent version and a written 0 end here alike.
  if (header.version == 0) return Error::New("missing rule-set version");
  if (header.version > kRuleSetVersionMax) return UnknownVersion(header.version);
  version = header.version;
  if (Error e = DecodeRest<RuleSetVersionHeader>(value, options, state, false)) return e;
  RawMessage = value.dump();
  return {};
}

Result<json::Value> PlainRuleSetCompat::EncodeJSON(json::EncodeState& state) const {
  if (version == 0 || version > kRuleSetVersionMax) return UnknownVersion(version);
  return json::MergeObjects(state, RuleSetVersionHeader{version}, options);
}

Result<PlainRuleSet> PlainRuleSetCompat::Upgrade() const {
  if (version == 0 || version > kRuleSetVersionMax) return UnknownVersion(version);
  // Versions 1 to 4 share one record layout, so the rules are copied without conversion.
  return options;
}

Result<PlainRuleSetCompat> ReadRuleSetSource(std::string_view text) {
  std::string filtered;
  auto value = json::ParseDocument(text, &filtered);
  if (!value.ok()) return value.error();
  PlainRuleSetCompat out;
  json::DecodeState state = json::DecodeState::Plain(true);
  if (Error e = json::Decode(*value, out, state)) return e;
  // Must follow Decode, because DecodeJSON sets RawMessage to a dump of the parsed value, which
  // this replaces with the filtered source text.
  out.RawMessage = std::move(filtered);
  return out;
}

}  // namespace quorlane::option
