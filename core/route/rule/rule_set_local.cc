/*
 * Builds a rule set from rules in the options or from a file. New does the first load, so a set it
 * returns already has its rules; for a file it also creates a watcher, which StartContext starts
 * and whose callback runs Reload again. An inline set has no watcher, and StartContext and Close
 * check for that.
 */
#include "core/route/rule/rule_set_local.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorlane::rule {
namespace {

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysError("open " + path, errno);
  // An empty file gives an empty vector, not an error. The extra parentheses keep this from being
  // parsed as a function declaration.
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return SysError("read " + path, errno);
  return out;
}

}  // namespace

LocalRuleSet::LocalRuleSet(const Context& ctx, log::ContextLoggerPtr logger, const option::RuleSet& options)
    : RuleSetBase(ctx, std::move(logger), options.tag), format_(options.format) {}

LocalRuleSet::~LocalRuleSet() { (void)Close(); }

Result<std::shared_ptr<LocalRuleSet>> LocalRuleSet::New(const Context& ctx, log::ContextLoggerPtr logger,
                                                        const option::RuleSet& options) {
  auto set = std::make_shared<LocalRuleSet>(ctx, std::move(logger), options);
  // A missing type counts as inline.
  if (options.type == option::kRuleSetTypeInline || options.type.empty()) {
    if (options.inline_options.rules.empty()) return Error::New("empty inline rule-set");
    if (Error e = set->LoadRules(options.inline_options.rules)) return e;
    return set;
  }
  std::error_code ec;
  // Made absolute once, so a later change of the working directory does not move it;
  // "/etc/a/../r.json" becomes "/etc/r.json". If that fails, the configured path is used as it is.
  auto path = std::filesystem::absolute(options.local_options.path, ec);
  set->path_ = ec ? options.local_options.path : path.lexically_normal().string();
  if (Error e = set->Reload()) return e;
  // The watcher only calls back into a live set: Close stops it first.
  LocalRuleSet* self = set.get();
  // The callback takes a raw pointer, as a shared one would form a cycle: the set owns the
  // watcher, and the watcher its callback.
  set->watcher_ = std::make_unique<filewatch::Watcher>(
      std::vector<std::string>{set->path_},
      [self](const std::string&) {
        if (Error e = self->Reload()) self->logger_->Error("reload rule-set ", self->tag_, ": ", e);
      },
      set->logger_);
  return set;
}

// Rules are replaced only after the file was read and decoded, so a file that fails either step
// leaves the old ones in place.
Error LocalRuleSet::Reload() {
  // Both arms are views: a `const char*` arm would make the other a copy of
  // format_ that dies with this statement.
  const std::string_view format =
      format_.empty() ? std::string_view(option::kRuleSetFormatSource) : std::string_view(format_);
  if (format != option::kRuleSetFormatBinary && format != option::kRuleSetFormatSource)
    return Error::New("unknown rule-set format: " + format_);
  auto content = ReadWholeFile(path_);
  if (!content) return content.error();
  auto records = DecodeRuleSetContent(format, *content);
  if (!records) return records.error();
  return LoadRules(*records);
}

Error LocalRuleSet::StartContext(const Context&, adapter::HTTPStartContext*) {
  if (watcher_)
    if (Error e = watcher_->Start()) logger_->Error("watch rule-set file: ", e);
  return {};
}

// The destructor calls this again after an explicit Close.
Error LocalRuleSet::Close() {
  DropRules();
  return watcher_ ? watcher_->Close() : Error();
}

}  // namespace quorlane::rule
