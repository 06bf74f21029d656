/*
 * Checks a gateway list and finds a gateway by name. ValidateGateways stops at the first problem,
 * testing each gateway by itself before it looks for name clashes. In a list that passes, a tag or
 * line belongs to one gateway, so FindSelected has at most one match there.
 */
#include "helper/gateway.h"

#include <set>

#include "helper/netaddr.h"
#include "helper/remote.h"
#include "helper/text_format.h"

namespace corvane {

using quorlane::Error;

Error ValidateGateways(const std::vector<GatewaySpec>& gateways) {
  if (gateways.empty()) return Error::New("no gateways given");
  std::set<std::string> tags;
  for (size_t i = 0; i < gateways.size(); ++i) {
    const GatewaySpec& g = gateways[i];
    const std::string pos = std::to_string(i);
    // The message gives the position because the tag itself is what failed; later messages can use
    // the tag.
    if (!IsTagText(g.tag)) return Error::New("gateway " + pos + ": invalid tag " + Quoted(g.tag));
    if (!tags.insert(g.tag).second) return Error::New("duplicate gateway tag " + Quoted(g.tag));
    if (g.port == 0 || g.port > 65535)
      return Error::New("gateway " + g.tag + ": port " + std::to_string(g.port) + " out of range");
    if (g.address.empty()) return Error::New("gateway " + g.tag + ": empty address");
    if (!IsIpAddress(g.address) && !IsHostname(g.address))
      return Error::New("gateway " + g.tag + ": " + Quoted(g.address) + " is neither an IP nor a hostname");
    if (!g.sni.empty() && !IsHostname(g.sni)) return Error::New("gateway " + g.tag + ": invalid sni " + Quoted(g.sni));
    if (!g.line.empty() && !IsTagText(g.line))
      return Error::New("gateway " + g.tag + ": invalid line " + Quoted(g.line));
    if (auto patch = ParseOutboundPatch(g.outbound_patch); !patch.ok())
      return quorlane::Wrap("gateway " + g.tag, patch.error());
  }
  std::set<std::string> names;
  // A second pass is needed because a line may clash with the tag of a later gateway: with tags a
  // and b, line "b" on the first shows up only once both tags are collected. Tags are unique by
  // now, so a repeated effective name means two equal lines.
  for (const GatewaySpec& g : gateways) {
    if (!g.line.empty() && tags.count(g.line)) return Error::New("line " + Quoted(g.line) + " is also a gateway tag");
    if (!names.insert(EffectiveName(g)).second) return Error::New("two gateways for line " + Quoted(EffectiveName(g)));
  }
  return {};
}

int FindSelected(const std::vector<GatewaySpec>& gateways, const std::string& selection) {
  if (selection.empty()) return -1;
  for (size_t i = 0; i < gateways.size(); ++i)
    if (EffectiveName(gateways[i]) == selection || gateways[i].tag == selection) return static_cast<int>(i);
  return -1;
}

}  // namespace corvane
