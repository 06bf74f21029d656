// Reading the "route" and "dns" sections through the document reader, and
// collecting the deprecation notes it reports.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json/document.h"
#include "core/common/service/registry.h"
#include "core/experimental/deprecated/manager.h"
#include "core/include/registry.h"
#include "core/option/options.h"

namespace quorlane::option::testing {

class NoteCollector : public deprecated::Manager {
 public:
  void ReportDeprecated(deprecated::Note note) override {
    std::lock_guard lock(mu_);
    names_.push_back(note.name);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// A context with all registries and `notes` (when given) as collector.
inline Context SectionContext(std::shared_ptr<NoteCollector> notes = nullptr) {
  Context ctx = include::WithRegistries(Context::Background());
  if (notes) service::Register<deprecated::Manager>(ctx, notes);
  return ctx;
}

// {"<section>": {"<list>": [item]}}
inline std::string ListDocument(std::string_view section, std::string_view list, std::string_view item) {
  return "{\"" + std::string(section) + "\":{\"" + std::string(list) + "\":[" + std::string(item) + "]}}";
}

inline Result<Options> ReadDocument(std::string_view text, const Context& ctx = SectionContext()) {
  return ReadConfigDocument(ctx, text);
}

inline std::string ErrorText(const Result<Options>& r) { return r.ok() ? std::string() : r.error().Text(); }

// The document written back and parsed again; null on failure (with the
// failure in `error`).
inline json::Value Written(const Options& options, std::string* error = nullptr) {
  auto text = WriteConfigDocument(SectionContext(), options);
  if (!text.ok()) {
    if (error) *error = text.error().Text();
    return json::Value();
  }
  auto tree = json::ParseJSON(*text);
  if (!tree.ok()) {
    if (error) *error = tree.error().Text();
    return json::Value();
  }
  return *tree;
}

// The first item of section.list written back, as compact JSON, or the
// write error.
inline std::string WrittenItem(const Options& options, std::string_view section, std::string_view list) {
  std::string error;
  json::Value tree = Written(options, &error);
  if (tree.is_null()) return "error: " + error;
  const json::Value* items = nullptr;
  if (tree.contains(std::string(section)) && tree[std::string(section)].contains(std::string(list)))
    items = &tree[std::string(section)][std::string(list)];
  if (!items || !items->is_array() || items->empty()) return "error: no item in " + tree.dump();
  return (*items)[0].dump();
}

}  // namespace quorlane::option::testing
