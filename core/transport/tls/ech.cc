/*
 * Reads ECH settings from PEM text and, for a server, loads the key records into a key set. Both
 * block parsers check the label before they use the bytes, but only the client's refuses trailing
 * text. ParseECHServerConfig prefers inline lines to a file, and parses and loads the keys before
 * it looks at the legacy options, so a broken key is reported first.
 */
#include "core/transport/tls/ech.h"

#include "core/common/tls/pem.h"
#include "core/transport/tls/ossl.h"

namespace quorlane::tls {

Result<tlsengine::Bytes> ParseECHConfigsPEM(std::string_view text) {
  std::string_view rest;
  auto block = tlsengine::DecodePem(text, &rest);
  // An empty rest also gives npos, so a block with nothing after it passes.
  const bool only_space = rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!block || block->type != "ECH CONFIGS" || !only_space) return Error::New("invalid ECH configs pem");
  return std::move(block->bytes);
}

Result<std::vector<tlsengine::EchServerKey>> ParseECHKeys(std::string_view text) {
  auto block = tlsengine::DecodePem(text);
  if (!block || block->type != "ECH KEYS") return Error::New("invalid ECH keys pem");
  auto keys = tlsengine::UnmarshalEchKeys(block->bytes);
  if (!keys) return Wrap("parse ECH keys", keys.error());
  return keys;
}

Result<ECHServerKeys> ParseECHServerConfig(const option::InboundECHOptions& options) {
  ECHServerKeys out;
  std::string text;
  if (!options.key.empty()) {
    text = JoinLines(options.key);
  } else if (!options.key_path.empty()) {
    QL_ASSIGN_OR_RETURN(text, TextOrFile({}, options.key_path, "read ECH keys"));
    // Set only when the file was read; with inline keys it stays empty even if a path is
    // configured too.
    out.key_path = options.key_path;
  } else {
    return Error::New("missing ECH keys");
  }
  auto records = ParseECHKeys(text);
  if (!records) return Wrap("parse ECH keys", records.error());
  auto keys = tlsengine::LoadEchServerKeys(*records);
  if (!keys) return Wrap("parse ECH keys", keys.error());
  out.keys = std::move(*keys);
  if (LegacyECHOptionsSet(options.pq_signature_schemes_enabled, options.dynamic_record_sizing_disabled)) {
    return Error::New(kLegacyECHOptions);
  }
  return out;
}

bool LegacyECHOptionsSet(bool pq_signature_schemes_enabled, bool dynamic_record_sizing_disabled) {
  return pq_signature_schemes_enabled || dynamic_record_sizing_disabled;
}

}  // namespace quorlane::tls
