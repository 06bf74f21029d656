/*
 * Builds the shared sniff errors and combines them, so that callers can test for a kind of failure
 * with Is whatever the text around it says.
 */
#include "core/common/sniff/errors.h"

#include <algorithm>

namespace quorlane::sniff {

const Error& ErrNeedMoreData() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("need more data"));
  return e;
}
const Error& ErrInvalidData() {
  static const Error& e = *new Error(Error::New("invalid argument"));
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

Error NeedMoreData(const Error& cause) {
  if (!cause) return ErrNeedMoreData();
  // The whole text reads "need more data: cause"; both stay testable with Is.
  return Error::Annotated("need more data: " + cause.Text(), Join({ErrNeedMoreData(), cause}));
}

bool IsNeedMoreData(const Error& err) { return err.Is(ErrNeedMoreData()); }

// Drops empty errors and keeps the first of each text, in input order; the pairwise comparison
// suits short lists.
Error JoinSniffErrors(std::vector<Error> errors) {
  std::vector<Error> kept;
  kept.reserve(errors.size());
  for (auto& e : errors) {
    if (!e) continue;
    std::string text = e.Text();
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const Error& k) { return k.Text() == text; });
    if (!seen) kept.push_back(std::move(e));
  }
  return Join(std::move(kept));
}

}  // namespace quorlane::sniff
