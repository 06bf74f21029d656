/*
 * Builds errors as shared nodes that are filled once and then reachable only as const, so copies
 * of an error share one node and a null pointer stands for success. A node holds either a text
 * with an optional cause or a list of joined errors, and both rendering and matching recurse
 * through that structure. Matching compares node addresses, which is why the sentinels are each
 * created once and handed out by reference.
 */
#include "core/common/error.h"

#include <cstring>

namespace quorlane {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Annotated(std::string text, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = cause.impl_;
  impl->text_is_whole = true;
  return Error(std::move(impl));
}

std::string Error::Text() const {
  if (!impl_) return {};
  if (impl_->is_join) {
    std::string out = "(";
    for (size_t i = 0; i < impl_->joined.size(); ++i) {
      if (i) out += " | ";
      out += impl_->joined[i].Text();
    }
    out += ")";
    return out;
  }
  // A whole text already places its cause, so adding it again would repeat it. Otherwise the
  // outermost layer comes first: "EOF" wrapped in "read" and then in "load" gives "load: read:
  // EOF".
  if (!impl_->cause || impl_->text_is_whole) return impl_->text;
  return impl_->text + ": " + Error(impl_->cause).Text();
}

const std::string& Error::OwnText() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> none;
  return impl_ ? impl_->joined : none;
}

bool Error::Is(const Error& target) const {
  if (!impl_ || !target.impl_) return false;
  // Texts play no part here: two errors made separately from the same text do not match.
  if (impl_ == target.impl_) return true;
  for (const auto& e : impl_->joined)
    if (e.Is(target)) return true;
  return impl_->cause && Error(impl_->cause).Is(target);
}

Error Wrap(std::string text, const Error& cause) {
  if (!cause) return {};
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  auto impl = std::make_shared<Error::Impl>();
  impl->is_join = true;
  impl->joined = std::move(kept);
  return Error(std::move(impl));
}

// Sentinel errors here and elsewhere are never destroyed: tasks still ending
// on the I/O threads while the process exits may hold or compare them.
const Error& ErrClosed() {
  // The static is only a reference to a heap object, so no destructor is registered for it, and
  // the language runs its initialization once even when threads race.
  static const Error& e = *new Error(Error::New("file already closed"));
  return e;
}
const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}
const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}
const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

Error ErrnoError(int errnum) {
  char buf[256];
  // Uses the returned pointer, since GNU strerror_r may return a fixed string and leave buf
  // unwritten.
  return Error::New(strerror_r(errnum, buf, sizeof buf));
}

Error SysError(std::string_view op, int errnum) { return Wrap(std::string(op), ErrnoError(errnum)); }

}  // namespace quorlane
