// The name the domain items test: the sniffed or queried domain, else the
// destination's name, in lower case. Usual names are lowered into a
// buffer on the stack, so a match allocates nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/adapter/inbound_context.h"

namespace quorlane::rule {

class NameUnderTest {
 public:
  explicit NameUnderTest(const adapter::InboundContext& m) {
    const std::string* source =
        !m.domain.empty() ? &m.domain : (m.destination.IsFqdn() ? &m.destination.Fqdn() : nullptr);
    if (!source) return;
    char* out = source->size() <= sizeof(inline_) ? inline_ : (heap_.resize(source->size()), heap_.data());
    for (size_t i = 0; i < source->size(); ++i) {
      const char c = (*source)[i];
      out[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    name_ = std::string_view(out, source->size());
  }
  NameUnderTest(const NameUnderTest&) = delete;
  NameUnderTest& operator=(const NameUnderTest&) = delete;
  bool empty() const { return name_.empty(); }
  std::string_view view() const { return name_; }

 private:
  char inline_[256];
  std::string heap_;
  std::string_view name_;
};

}  // namespace quorlane::rule
