/*
 * Builds the core's document in two stages: ExpandTemplate fills the placeholders in the plain
 * text, then RenderConfig parses the result, uses one template outbound as the prototype for each
 * gateway and puts a selector in its place. Gateways and routing settings are validated before the
 * text is parsed. The work is done on a parsed copy, so a failure returns only an error and no
 * partial document.
 */
#include "helper/render.h"

#include "helper/gateway.h"
#include "helper/json_text.h"
#include "helper/remote.h"
#include "helper/text_format.h"

namespace corvane {
namespace {

using nlohmann::json;
using quorlane::Error;

// Backslashes have to be turned before the escaping, which adds backslashes of its own, for
// example before a quote.
std::string PathForJson(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return jsontext::EscapeInner(p);
}

// `pos` skips the inserted text, so a path that itself contains the placeholder is not expanded
// again and the loop ends. `from` must not be empty.
void ReplaceAll(std::string* text, std::string_view from, const std::string& to) {
  for (size_t pos = 0; (pos = text->find(from, pos)) != std::string::npos; pos += to.size())
    text->replace(pos, from.size(), to);
}

quorlane::Result<json> GatewayOutbound(const json& prototype, const GatewaySpec& g) {
  json out = prototype;  // a deep copy
  const std::string& name = EffectiveName(g);
  out["tag"] = name;
  out["server"] = g.address;
  out["server_port"] = g.port;
  out["password"] = g.password;
  if (!g.sni.empty()) {
    // A prototype without a "tls" object gets none here; the SNI is then left out.
    if (auto tls = out.find("tls"); tls != out.end() && tls->is_object()) (*tls)["server_name"] = g.sni;
  }
  QL_ASSIGN_OR_RETURN(std::optional<json> patch, ParseOutboundPatch(g.outbound_patch));
  if (patch) {
    out = MergePatch(out, *patch);
    // The selector lists the outbound under this name, so the tag is set again after the merge.
    out["tag"] = name;
  }
  return out;
}

}  // namespace

std::string ExpandTemplate(std::string_view text, std::string_view work_dir, std::string_view geo_dir) {
  std::string out(text);
  ReplaceAll(&out, "{{WORK_DIR}}", PathForJson(work_dir));
  ReplaceAll(&out, "{{GEO_DIR}}", PathForJson(geo_dir));
  return out;
}

// "/srv/x" and "/srv/x/" both give "/srv/x/geo"; an empty work dir gives a relative path.
std::string GeoDirFor(const std::string& work_dir, const std::string& geo_dir) {
  if (!geo_dir.empty()) return geo_dir;
  if (work_dir.empty()) return "geo";
  return work_dir.back() == '/' ? work_dir + "geo" : work_dir + "/geo";
}

quorlane::Result<std::string> RenderConfig(std::string_view expanded, const std::vector<GatewaySpec>& gateways,
                                           const std::string& selection, const RemoteConfig* remote,
                                           const std::string& proxy_tag) {
  QL_RETURN_IF_ERROR(ValidateGateways(gateways));
  QL_RETURN_IF_ERROR(ValidateRemote(remote));

  auto doc = jsontext::ParseRawObject(expanded);
  if (!doc.ok()) return quorlane::Wrap("parse template", doc.error());
  auto raw_outbounds = doc->find("outbounds");
  auto outbounds = jsontext::ParseObjectList(raw_outbounds == doc->end() ? "" : raw_outbounds->second);
  if (!outbounds.ok()) return quorlane::Wrap("parse template outbounds", outbounds.error());

  // The list's size stands for "not found"; the first outbound with the tag wins.
  size_t proto = outbounds->size();
  for (size_t i = 0; i < outbounds->size(); ++i) {
    const json& ob = (*outbounds)[i];
    if (!ob.is_object()) continue;
    auto tag = ob.find("tag");
    if (tag != ob.end() && tag->is_string() && tag->get_ref<const std::string&>() == proxy_tag) {
      proto = i;
      break;
    }
  }
  if (proto == outbounds->size())
    return Error::New("template has no outbound tagged " + Quoted(proxy_tag) + " to use as the gateway prototype");

  std::vector<json> members;
  members.reserve(gateways.size());
  json names = json::array();
  for (const GatewaySpec& g : gateways) {
    QL_ASSIGN_OR_RETURN(json ob, GatewayOutbound((*outbounds)[proto], g));
    members.push_back(std::move(ob));
    names.push_back(EffectiveName(g));
  }
  int selected = FindSelected(gateways, selection);
  // The selector takes over the prototype's tag, so rules that name `proxy_tag` stay valid. An
  // unknown selection falls back to the first gateway.
  json selector = {
      {"type", "selector"},
      {"tag", proxy_tag},
      {"outbounds", std::move(names)},
      {"default", EffectiveName(gateways[selected < 0 ? 0 : selected])},
      {"interrupt_exist_connections", false},
  };

  std::vector<json> list;
  list.reserve(outbounds->size() + members.size());
  // The prototype itself is left out and its neighbours keep their order: [a, proxy, b] with
  // gateways g1 and g2 becomes [a, selector, g1, g2, b].
  for (size_t i = 0; i < proto; ++i) list.push_back(std::move((*outbounds)[i]));
  list.push_back(std::move(selector));
  for (auto& m : members) list.push_back(std::move(m));
  for (size_t i = proto + 1; i < outbounds->size(); ++i) list.push_back(std::move((*outbounds)[i]));
  (*doc)["outbounds"] = jsontext::Encode(list);

  QL_RETURN_IF_ERROR(ApplyRouting(*doc, remote, BuiltinApiHost()));
  return jsontext::Encode(*doc);
}

quorlane::Result<std::string> RedactPasswords(std::string_view document) {
  // The replacement is JSON text, so it carries its own quotes.
  return jsontext::ReplaceMemberValues(document, "password", "\"***\"");
}

}  // namespace corvane
