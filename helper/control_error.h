// How a control request failed, carried on the error itself so that the
// service's operations stay free of gRPC and the control server maps any
// error to a status in one place.
#pragma once

#include <string>

#include "core/common/error.h"

namespace corvane {

enum class Refusal {
  kInvalidArgument,     // the request itself is wrong
  kFailedPrecondition,  // the request cannot be carried out in this state
  kUnavailable,         // try again later
  kUnimplemented,       // this platform has no such operation
};

// An error that reads as `err` and is reported as `kind`. An error that
// carries no kind is an internal failure.
quorlane::Error Refused(Refusal kind, const quorlane::Error& err);
quorlane::Error Refused(Refusal kind, std::string text);

// The kind `err` carries, if any.
bool IsRefusal(const quorlane::Error& err, Refusal kind);

}  // namespace corvane
