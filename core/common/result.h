// Result<T>: a value or an Error, for anything that can fail.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/common/error.h"

namespace quorlane {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (!error_) Abort("Result built from an empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return Checked(), *value_; }
  const T& value() const& { return Checked(), *value_; }
  T&& value() && { return Checked(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  static void Abort(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
  }
  void Checked() const {
    if (!value_) {
      std::fprintf(stderr, "Result::value on error: %s\n", error_.Text().c_str());
      std::abort();
    }
  }
  std::optional<T> value_;
  Error error_;
};

}  // namespace quorlane

// Evaluates a Result expression; on error returns the error from the
// enclosing function, otherwise binds the value to `lhs`.
#define QL_CONCAT_INNER(a, b) a##b
#define QL_CONCAT(a, b) QL_CONCAT_INNER(a, b)
#define QL_ASSIGN_OR_RETURN(lhs, expr)                                                       \
  auto QL_CONCAT(ql_result_, __LINE__) = (expr);                                             \
  if (!QL_CONCAT(ql_result_, __LINE__).ok()) return QL_CONCAT(ql_result_, __LINE__).error(); \
  lhs = std::move(QL_CONCAT(ql_result_, __LINE__)).value()
// Returns a non-empty Error from the enclosing function.
#define QL_RETURN_IF_ERROR(expr)                            \
  do {                                                      \
    if (::quorlane::Error ql_err_ = (expr)) return ql_err_; \
  } while (0)
