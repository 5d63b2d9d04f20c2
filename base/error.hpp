#pragma once
// Errors are values. An Error holds its chain of messages, outermost first: each
// layer that passes an error up puts its own words in front with context(), and
// the whole chain reads as one sentence joined by ": " ("binding endpoint:
// address in use"). Program entries print the chain in their report forms.

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace quorvel {

// What kind of failure an error is, where a caller needs to tell them apart
// (an I/O error's kind, a time-out). Most errors are `other`.
enum class ErrorKind {
  other,
  unexpected_eof,  // "unexpected end of file": a stream or pipe ended early
  invalid_data,
  invalid_input,
  write_zero,
  timed_out,
  not_found,
  permission_denied,
  already_exists,
  connection_refused,
  connection_reset,
  interrupted,
  cancelled,
};

// Facts of one kind of failure that callers read besides its text (the code
// of a refusal). A detail stays with its error when words are put in front.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  // The debugging form: the kind's name and its fields.
  virtual std::string debug() const = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // An error from a failed system call: the message is the system's text for
  // `errno_value`; the kind is derived from it.
  static Error from_errno(int errno_value);
  // The same with words in front: "opening a.txt: No such file or directory".
  static Error from_errno(int errno_value, std::string context_words);

  // Puts `words` in front of this error (the error becomes the cause).
  Error context(std::string words) &&;
  Error context(std::string words) const&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The causes, nearest first (without the outermost message).
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  std::string text() const;

  ErrorKind kind() const { return kind_; }
  Error& set_kind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }
  // The detail of kind D, or null when the error has none of that kind.
  template <class D>
  const D* detail() const {
    return dynamic_cast<const D*>(detail_.get());
  }
  const ErrorDetail* detail() const { return detail_.get(); }
  Error& set_detail(std::shared_ptr<const ErrorDetail> detail) {
    detail_ = std::move(detail);
    return *this;
  }
  // The errno of a failed system call, 0 otherwise.
  int sys_errno() const { return errno_; }

  // The report that program entries print: "Error: " and the message, then,
  // when there are causes, an empty line, "Caused by:" and one line per cause,
  // indented by four blanks and numbered "0: ", "1: " when there are several.
  std::string report() const;

  bool operator==(const Error& other) const = default;

 private:
  std::vector<std::string> chain_{std::string{}};
  ErrorKind kind_ = ErrorKind::other;
  int errno_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = expected<T, Error>;

// Shorthand for `return fail("text")` in functions returning Result<T>.
inline unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return unexpected<Error>(Error(std::move(message), kind));
}
inline unexpected<Error> fail(Error error) { return unexpected<Error>(std::move(error)); }

// Puts `words` in front of the error of a failed result; passes success through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view words) {
  if (!r) return unexpected<Error>(std::move(r).error().context(std::string(words)));
  return r;
}

}  // namespace quorvel

namespace quorvel::detail {
template <class R>
decltype(auto) take_value(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace quorvel::detail

// Propagates a failed Result from the enclosing function, which must return a
// Result. Evaluates to the value. Not for coroutines: g++ 12 cannot compile
// co_return inside a statement expression, so coroutines spell the check out
// ("if (!r) co_return fail(std::move(r).error());").
#define QV_TRY_CONCAT_(a, b) a##b
#define QV_TRY_NAME_(line) QV_TRY_CONCAT_(qv_try_result_, line)
#define QV_TRY(...)                                                                               \
  ({                                                                                              \
    auto&& QV_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                \
    if (!QV_TRY_NAME_(__LINE__))                                                                  \
      return ::quorvel::unexpected<::quorvel::Error>(std::move(QV_TRY_NAME_(__LINE__)).error()); \
    ::quorvel::detail::take_value(std::move(QV_TRY_NAME_(__LINE__)));                            \
  })
