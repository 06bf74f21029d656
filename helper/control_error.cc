/*
 * Marks errors with a refusal kind by annotating a shared marker error with the caller's text, and
 * recognises the kind later by looking for that marker.
 */
#include "helper/control_error.h"

namespace corvane {
namespace {

// One marker per kind, created once and never destroyed: `Is` compares by
// identity.
const quorlane::Error& Marker(Refusal kind) {
  // The order must match Refusal, whose value is the index: kUnavailable is 2 and picks the third
  // entry.
  static const quorlane::Error* markers[] = {
      new quorlane::Error(quorlane::Error::New("invalid argument")),
      new quorlane::Error(quorlane::Error::New("failed precondition")),
      new quorlane::Error(quorlane::Error::New("unavailable")),
      new quorlane::Error(quorlane::Error::New("unimplemented")),
  };
  return *markers[static_cast<int>(kind)];
}

}  // namespace

quorlane::Error Refused(Refusal kind, const quorlane::Error& err) {
  // Success stays success, so callers can wrap a result untested.
  if (!err) return {};
  return quorlane::Error::Annotated(err.Text(), Marker(kind));
}

quorlane::Error Refused(Refusal kind, std::string text) {
  return quorlane::Error::Annotated(std::move(text), Marker(kind));
}

bool IsRefusal(const quorlane::Error& err, Refusal kind) { return err.Is(Marker(kind)); }

}  // namespace corvane
