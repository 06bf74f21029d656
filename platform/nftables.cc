/*
 * Builds an nftables ruleset as JSON and hands it to libnftables, whose functions are bound at run
 * time. The helpers below produce the JSON pieces, Install puts them into one command list, and
 * Run sends a list through a fresh library context that it frees afterwards. StrictRouteFilter
 * keeps just the table name; the rules live in the kernel until Close or the destructor deletes
 * that table. A verdict ends a packet's walk through the chain, so the order in which Install adds
 * the rules decides what is filtered.
 */
#include "platform/nftables.h"

#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

#include "platform/shared_library.h"

namespace corvane::platform {
namespace {

using quorlane::Error;
using Json = nlohmann::json;

constexpr const char* kFamily = "inet";
constexpr const char* kChain = "output";

// libnftables is opened when filters are first installed: only a TUN
// inbound with strict routing uses it, and loading it with its
// dependencies cost every start about a millisecond.
struct Nft {
  // The pointer types come from the library's own header, so a mismatched signature fails to
  // compile, and decltype creates no link-time reference.
  decltype(::nft_ctx_new)* nft_ctx_new = nullptr;
  decltype(::nft_ctx_output_set_flags)* nft_ctx_output_set_flags = nullptr;
  decltype(::nft_ctx_buffer_output)* nft_ctx_buffer_output = nullptr;
  decltype(::nft_ctx_buffer_error)* nft_ctx_buffer_error = nullptr;
  decltype(::nft_run_cmd_from_buffer)* nft_run_cmd_from_buffer = nullptr;
  decltype(::nft_ctx_get_error_buffer)* nft_ctx_get_error_buffer = nullptr;
  decltype(::nft_ctx_free)* nft_ctx_free = nullptr;
};

// The statics are set up on the first call and kept, so after a failed binding later calls fail
// without trying again. A table is returned only with all its functions bound, so Run needs no
// null check per function.
quorlane::Result<const Nft*> LoadNft() {
  static SharedLibrary library({"libnftables.so.1"});
  static const Nft* nft = [] {
    static Nft bound;
    bool ok = library.Bind(bound.nft_ctx_new, "nft_ctx_new") &&
              library.Bind(bound.nft_ctx_output_set_flags, "nft_ctx_output_set_flags") &&
              library.Bind(bound.nft_ctx_buffer_output, "nft_ctx_buffer_output") &&
              library.Bind(bound.nft_ctx_buffer_error, "nft_ctx_buffer_error") &&
              library.Bind(bound.nft_run_cmd_from_buffer, "nft_run_cmd_from_buffer") &&
              library.Bind(bound.nft_ctx_get_error_buffer, "nft_ctx_get_error_buffer") &&
              library.Bind(bound.nft_ctx_free, "nft_ctx_free");
    return ok ? &bound : nullptr;
  }();
  if (!nft) return Error::New("nftables: " + library.Why());
  return nft;
}

// Runs one JSON batch; the batch is applied whole or not at all.
Error Run(const Json& batch) {
  QL_ASSIGN_OR_RETURN(const Nft* lib, LoadNft());
  nft_ctx* nft = lib->nft_ctx_new(NFT_CTX_DEFAULT);
  if (!nft) return Error::New("nftables: cannot create a context");
  // With JSON output set, the library reads its input as JSON too.
  lib->nft_ctx_output_set_flags(nft, NFT_CTX_OUTPUT_JSON);
  // Buffering keeps results and errors in the context instead of the process's stdout and stderr;
  // the error text is read back below.
  lib->nft_ctx_buffer_output(nft);
  lib->nft_ctx_buffer_error(nft);
  const std::string text = batch.dump();
  Error err;
  if (lib->nft_run_cmd_from_buffer(nft, text.c_str()) != 0) {
    // Copied into a string because the buffer belongs to the context, which is freed below.
    std::string message = lib->nft_ctx_get_error_buffer(nft);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    err = Error::New("nftables: " + (message.empty() ? std::string("request refused") : message));
  }
  lib->nft_ctx_free(nft);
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
  // Deleting the table takes any old chain and rules with it, and the next add starts from an
  // empty one. All of it is one batch, so there is no moment without filters in between.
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
  // Ordinary packets carry mark 0, so a rule for mark 0 would accept nearly everything and disable
  // the rules after it.
  if (rules.own_mark != 0) commands.push_back(Rule(table, {Match(Meta("mark"), rules.own_mark), kAccept}));
  // Placed before the adapter's accept, so IPv6 is dropped on the adapter as well; loopback IPv6
  // has already passed.
  if (rules.block_ipv6) commands.push_back(Rule(table, {Match(Meta("nfproto"), "ipv6"), kDrop}));
  commands.push_back(Rule(table, {Match(Meta("oifname"), rules.interface), kAccept}));
  Json dport = {{"payload", {{"protocol", "th"}, {"field", "dport"}}}};
  // "th" reads the port from the transport header, so the protocol is matched first. With adapter
  // tun0, a query to port 53 through eth0 gets here and is dropped, while one through tun0 was
  // accepted above.
  commands.push_back(Rule(table, {Match(Meta("l4proto"), {{"set", {"tcp", "udp"}}}), Match(dport, 53), kDrop}));
  if (Error err = Run({{"nftables", commands}})) return err;
  return std::unique_ptr<StrictRouteFilter>(new StrictRouteFilter(table));
}

quorlane::Error StrictRouteFilter::Close() {
  if (closed_) return {};
  closed_ = true;
  // Json::array keeps the single command in a list, where nested braces alone would form an
  // object.
  return Run({{"nftables", Json::array({{{"delete", TableRef(table_)}}})}});
}

StrictRouteFilter::~StrictRouteFilter() { (void)Close(); }

}  // namespace corvane::platform
