// Errors as values: a text, an optional cause, and joined lists.
//
// An empty `Error` means success. `Wrap("text", err)` reads "text: cause";
// `Join` reads "(a | b)". Sentinels let callers test for a well-known
// condition (a closed file, a cancelled context) through wrapping layers.
// Like `Result`, an `Error` must be looked at: one dropped on purpose (a
// close during teardown) is written `(void)`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // An error with its own text and no cause.
  static Error New(std::string text);
  // An error whose whole text is `text` but which keeps `cause` below it,
  // for texts that place the cause somewhere other than at the end.
  static Error Annotated(std::string text, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text: own text, then ": " and the cause's text.
  std::string Text() const;
  // The text this layer added, without the cause.
  const std::string& OwnText() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  // The errors of a joined error; empty for any other error.
  const std::vector<Error>& Joined() const;

  // True when this error, a cause below it or a member of a joined error is
  // `target` (compared by identity, so use sentinels created once).
  bool Is(const Error& target) const;

  friend Error Wrap(std::string text, const Error& cause);
  friend Error Join(std::vector<Error> errors);

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::vector<Error> joined;
    bool is_join = false;
    bool text_is_whole = false;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "text: cause". Wrapping an empty error gives an empty error.
Error Wrap(std::string text, const Error& cause);
// Joins the non-empty errors: none gives an empty error, one gives that
// error itself, several read "(a | b | c)".
Error Join(std::vector<Error> errors);

// Well-known conditions, created once.
const Error& ErrClosed();            // "file already closed"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF"
const Error& ErrTimeout();           // "i/o timeout"

// An error from an errno value, with strerror's text.
Error ErrnoError(int errnum);
// "op: strerror" for a failed system call.
Error SysError(std::string_view op, int errnum);

}  // namespace quorlane
