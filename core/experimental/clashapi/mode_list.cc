/*
 * Gathers the modes from route and DNS rules, then splits them into custom and built-in ones. For
 * "Rule", "work", "Direct", "Home", "work" the result is "Home", "work", "Rule", "Direct".
 */
#include "core/experimental/clashapi/mode_list.h"

#include <algorithm>
#include <array>

namespace quorlane::clashapi {
namespace {

void Collect(const std::vector<option::Rule>& rules, std::vector<std::string>& out) {
  for (const auto& rule : rules) {
    // A logical rule adds only what its nested rules hold.
    if (rule.type == "logical")
      Collect(rule.logical_options.rules, out);
    else if (!rule.default_options.clash_mode.empty())
      out.push_back(rule.default_options.clash_mode);
  }
}

void Collect(const std::vector<option::DNSRule>& rules, std::vector<std::string>& out) {
  for (const auto& rule : rules) {
    if (rule.type == "logical")
      Collect(rule.logical_options.rules, out);
    else if (!rule.default_options.clash_mode.empty())
      out.push_back(rule.default_options.clash_mode);
  }
}

}  // namespace

std::vector<std::string> CalculateClashModeList(const option::Options& options) {
  std::vector<std::string> found;
  if (options.route) Collect(options.route->rules, found);
  if (options.dns) Collect(options.dns->rules, found);

  static constexpr std::array<std::string_view, 3> kBuiltIn{"Rule", "Global", "Direct"};
  std::vector<std::string> custom;
  for (const auto& mode : found) {
    // The match is exact, so "rule" counts as a custom mode.
    if (std::find(kBuiltIn.begin(), kBuiltIn.end(), mode) != kBuiltIn.end()) continue;
    if (std::find(custom.begin(), custom.end(), mode) == custom.end()) custom.push_back(mode);
  }
  std::sort(custom.begin(), custom.end());
  // Appended after the sort, so the built-in modes keep the order of kBuiltIn, and each is added
  // once however often it was found.
  for (auto mode : kBuiltIn)
    if (std::find(found.begin(), found.end(), mode) != found.end()) custom.emplace_back(mode);
  return custom;
}

}  // namespace quorlane::clashapi
