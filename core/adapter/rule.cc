#include "core/adapter/rule.h"

namespace quorlane::adapter {
namespace {
// The kind sentinel joined beside the cause, so that both are found below
// an error whose text is the kind's alone.
Error Kind(const char* text, const Error& kind, const Error& cause) {
  return Error::Annotated(text, Join({kind, cause}));
}
}  // namespace

const Error& ErrRejected() {
  static const Error& err = *new Error(Error::New("rejected"));
  return err;
}
const Error& ErrBypassed() {
  static const Error& err = *new Error(Error::New("bypassed"));
  return err;
}
const Error& ErrResetByRule() {
  static const Error& err = *new Error(Error::New("reset by rule"));
  return err;
}
const Error& ErrDropByRule() {
  static const Error& err = *new Error(Error::New("drop by rule"));
  return err;
}
const Error& ErrBypassByRule() {
  static const Error& err = *new Error(Error::New("bypass by rule"));
  return err;
}

Error RejectedError(const Error& cause) { return Kind("rejected", ErrRejected(), cause); }
Error BypassedError(const Error& cause) { return Kind("bypassed", ErrBypassed(), cause); }
bool IsRejected(const Error& err) { return err.Is(ErrRejected()); }
bool IsBypassed(const Error& err) { return err.Is(ErrBypassed()); }

}  // namespace quorlane::adapter
