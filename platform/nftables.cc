#include "platform/nftables.h"

#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

namespace corvane::platform {
namespace {

using quorlane::Error;
using Json = nlohmann::json;

constexpr const char* kFamily = "inet";
constexpr const char* kChain = "output";

// Runs one JSON batch; the batch is applied whole or not at all.
Error Run(const Json& batch) {
  nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!nft) return Error::New("nftables: cannot create a context");
  // With JSON output set, the library reads its input as JSON too.
  nft_ctx_output_set_flags(nft, NFT_CTX_OUTPUT_JSON);
  nft_ctx_buffer_output(nft);
  nft_ctx_buffer_error(nft);
  const std::string text = batch.dump();
  Error err;
  if (nft_run_cmd_from_buffer(nft, text.c_str()) != 0) {
    std::string message = nft_ctx_get_error_buffer(nft);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    err = Error::New("nftables: " + (message.empty() ? std::string("request refused") : message));
  }
  nft_ctx_free(nft);
  return err;
}

Json TableRef(const std::string& name) { return {{"table", {{"family", kFamily}, {"name", name}}}}; }

Json Match(Json left, Json right) {
  return {{"match", {{"op", "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

Json Meta(const char* key) { return {{"meta", {{"key", key}}}}; }

Json Rule(const std::string& table, Json expr) {
  return {{"add", {{"rule", {{"family", kFamily}, {"table", table}, {"chain", kChain}, {"expr", std::move(expr)}}}}}};
}

const Json kAccept = {{"accept", nullptr}};
const Json kDrop = {{"drop", nullptr}};

}  // namespace

std::string StrictRouteTable(const std::string& interface) { return "corvane_" + interface; }

quorlane::Result<std::unique_ptr<StrictRouteFilter>> StrictRouteFilter::Install(const StrictRouteRules& rules) {
  const std::string table = StrictRouteTable(rules.interface);
  Json commands = Json::array();
  // Adding first makes the delete succeed whether or not an old one exists.
  commands.push_back({{"add", TableRef(table)}});
  commands.push_back({{"delete", TableRef(table)}});
  commands.push_back({{"add", TableRef(table)}});
  commands.push_back({{"add",
                       {{"chain",
                         {{"family", kFamily},
                          {"table", table},
                          {"name", kChain},
                          {"type", "filter"},
                          {"hook", "output"},
                          {"prio", 0},
                          {"policy", "accept"}}}}}});
  commands.push_back(Rule(table, {Match(Meta("oifname"), "lo"), kAccept}));
  if (rules.own_mark != 0) commands.push_back(Rule(table, {Match(Meta("mark"), rules.own_mark), kAccept}));
  if (rules.block_ipv6) commands.push_back(Rule(table, {Match(Meta("nfproto"), "ipv6"), kDrop}));
  commands.push_back(Rule(table, {Match(Meta("oifname"), rules.interface), kAccept}));
  Json dport = {{"payload", {{"protocol", "th"}, {"field", "dport"}}}};
  commands.push_back(Rule(table, {Match(Meta("l4proto"), {{"set", {"tcp", "udp"}}}), Match(dport, 53), kDrop}));
  if (Error err = Run({{"nftables", commands}})) return err;
  return std::unique_ptr<StrictRouteFilter>(new StrictRouteFilter(table));
}

quorlane::Error StrictRouteFilter::Close() {
  if (closed_) return {};
  closed_ = true;
  return Run({{"nftables", Json::array({{{"delete", TableRef(table_)}}})}});
}

StrictRouteFilter::~StrictRouteFilter() { (void)Close(); }

}  // namespace corvane::platform
