/*
 * Converts the masquerade setting between JSON and its typed form. Decoding accepts a URL text,
 * whose scheme picks the type, or an object, whose "type" key does. Encoding produces the object
 * form, so a setting given as a URL comes back as an object.
 */
#include "core/option/hysteria2_masquerade.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quorlane::option {
namespace {

struct Header {
  std::string type;
  template <class V>
  void Fields(V& v) {
    v.Field("type", type, json::kAlways);
  }
};

// Folds ASCII letters only, whatever the locale: "FILE" becomes "file".
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Error Hysteria2Masquerade::DecodeJSON(const json::Value& v, json::DecodeState&) {
  if (v.is_null()) return {};
  // Filled aside and moved into *this on success, so a failed decode leaves the old value whole
  // and a good one resets the options of the other types.
  Hysteria2Masquerade out;
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    auto url = boost::urls::parse_uri_reference(text);
    if (!url) return Error::New("invalid masquerade URL: " + url.error().message());
    std::string scheme = Lower(std::string(url->scheme()));
    if (scheme == "file") {
      out.type = "file";
      out.file_options.directory = url->path();
    } else if (scheme == "http" || scheme == "https") {
      out.type = "proxy";
      out.proxy_options.url = text;
    } else {
      return Error::New("unknown masquerade URL scheme: " + scheme);
    }
    *this = std::move(out);
    return {};
  }
  json::DecodeState plain = json::DecodeState::Plain(false);
  if (!v.is_object()) return json::MismatchError(v, "object", plain);
  Header header;
  // The type is read first because it decides which options member the same object fills.
  if (Error e = json::Decode(v, header, plain)) return e;
  out.type = header.type;
  Error e;
  if (header.type == "file")
    e = json::DecodeExcluding(v, header, &out.file_options, plain);
  else if (header.type == "proxy")
    e = json::DecodeExcluding(v, header, &out.proxy_options, plain);
  else if (header.type == "string")
    e = json::DecodeExcluding(v, header, &out.string_options, plain);
  else
    return Error::New("unknown masquerade type: " + header.type);
  if (e) return e;
  *this = std::move(out);
  return {};
}

// Writes the options of the selected type alone; an empty type ends in the error below.
Result<json::Value> Hysteria2Masquerade::EncodeJSON(json::EncodeState& state) const {
  Header header{type};
  if (type == "file") return json::MergeObjects(state, header, file_options);
  if (type == "proxy") return json::MergeObjects(state, header, proxy_options);
  if (type == "string") return json::MergeObjects(state, header, string_options);
  return Error::New("unknown masquerade type: " + type);
}

}  // namespace quorlane::option
