// The "certificate" section: the root store and the extra certificates.
#pragma once

#include <string>

#include "core/common/json/codec.h"
#include "core/option/one_or_many.h"

namespace quorlane::option {

// Read leniently; an empty store means the system's.
struct CertificateOptions {
  std::string store;
  OneOrMany<std::string> certificate;
  OneOrMany<std::string> certificate_path;
  OneOrMany<std::string> certificate_directory_path;

  template <class V>
  void Fields(V& v) {
    v.Field("store", store);
    v.Field("certificate", certificate);
    v.Field("certificate_path", certificate_path);
    v.Field("certificate_directory_path", certificate_directory_path);
  }
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

}  // namespace quorlane::option
