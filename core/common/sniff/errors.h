// The outcomes every sniffer shares: "need more data" (a valid beginning
// that ends too early, so a stream sniff reads on) and "invalid argument"
// (not this protocol), and the join of a pass's failures.
#pragma once

#include <vector>

#include "core/common/error.h"

namespace quorlane::sniff {

const Error& ErrNeedMoreData();  // "need more data"
const Error& ErrInvalidData();   // "invalid argument"
// End of the bytes inside a field ("unexpected EOF").
const Error& ErrUnexpectedEOF();

// "need more data: cause"; still counts as need-more-data.
Error NeedMoreData(const Error& cause);
bool IsNeedMoreData(const Error& err);

// Joins the failures of one pass: equal texts count once, one error stays
// itself, several read "(a | b)".
Error JoinSniffErrors(std::vector<Error> errors);

}  // namespace quorlane::sniff
