// Error values: the API error record sent to clients, and the failure chain used
// everywhere below the HTTP layer (message, cause, optional stack trace).
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// Error is the record a client sees inside the envelope. Its text form is its JSON.
struct Error {
  std::string id;
  int32_t code = 0;
  std::string detail;
  std::string status;

  std::string JSON() const;  // keys id, code, detail, status; empty ones omitted
  bool operator==(const Error&) const = default;
};

// Err is a failure value: empty means "no error". A non-empty Err is a chain of nodes;
// each node carries a message, an optional Error record and an optional stack trace.
class [[nodiscard]] Err {
 public:
  struct Node;

  Err() = default;
  explicit operator bool() const { return node_ != nullptr; }

  // Text of the whole chain: "context: cause: ...". For a record node, its JSON.
  std::string Message() const;
  // Text followed by the innermost stack trace in the chain (the %+v form).
  std::string Verbose() const;
  // The innermost stack trace in the chain, or empty.
  std::string Stack() const;
  // The wrapped error (empty when this is the end of the chain).
  Err Cause() const;
  // The record carried by this very node, if any.
  const Error* Record() const;

  bool SameAs(const Err& other) const { return node_ == other.node_; }

  static Err Make(std::string message, Err cause, std::optional<Error> record, bool with_stack);

 private:
  explicit Err(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A plain error with a fixed text and no stack (a sentinel such as ErrInvalidToken).
Err New(std::string message);
// A new error with a stack trace.
Err Errorf(std::string message);
template <typename... A>
Err Errorf(fmt::format_string<A...> f, A&&... a) {
  return Errorf(fmt::format(f, std::forward<A>(a)...));
}
// Wraps err with a context text; empty when err is empty.
Err Wrap(const Err& err, std::string context);
template <typename... A>
Err Wrapf(const Err& err, fmt::format_string<A...> f, A&&... a) {
  if (!err) return {};
  return Wrap(err, fmt::format(f, std::forward<A>(a)...));
}
// Wraps err with the current call stack; empty when err is empty.
Err WithStack(const Err& err);
// An error whose node is the record itself.
Err FromRecord(Error record);

// Finds the first Error record in the chain.
std::optional<Error> As(const Err& err);
// Whether target (compared by identity) is in err's chain.
bool Is(const Err& err, const Err& target);
// Decodes text as an Error's JSON; otherwise a record whose detail is the text.
Error Parse(std::string_view text);
// Nothing for nothing, the record for a record error, otherwise Parse of the text.
std::optional<Error> FromError(const Err& err);

// Constructors of the API error records: a detail (or a format and its arguments) and
// the default id of the status. Make sets an id of its own (an empty id takes the default).
Err Make(int32_t code, std::string_view id, std::string detail);
#define QUENDO_ERROR_CTOR(Name, Code)                                                   \
  inline Err Name(std::string detail) { return Make(Code, {}, std::move(detail)); }     \
  template <typename A0, typename... A>                                                 \
  Err Name(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {                         \
    return Make(Code, {}, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...)); \
  }
QUENDO_ERROR_CTOR(BadRequest, 400)
QUENDO_ERROR_CTOR(Unauthorized, 401)
QUENDO_ERROR_CTOR(Forbidden, 403)
QUENDO_ERROR_CTOR(NotFound, 404)
QUENDO_ERROR_CTOR(MethodNotAllowed, 405)
QUENDO_ERROR_CTOR(PreconditionFailed, 412)
QUENDO_ERROR_CTOR(RequestEntityTooLarge, 413)
QUENDO_ERROR_CTOR(TooManyRequests, 429)
QUENDO_ERROR_CTOR(InternalServerError, 500)
QUENDO_ERROR_CTOR(ServiceUnavailable, 503)
#undef QUENDO_ERROR_CTOR

// A value or the failure that stopped it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  Result(Err err) : err_(std::move(err)) {}      // NOLINT: so does a failure

  bool ok() const { return !err_; }
  const Err& err() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Err err_;
};

// The failure held by a step's outcome, whether the step returns an Err or a Result.
inline const Err& ErrOf(const Err& err) { return err; }
template <typename T>
const Err& ErrOf(const Result<T>& r) {
  return r.err();
}

}  // namespace errors

#define QUENDO_ERR_CONCAT_(a, b) a##b
#define QUENDO_ERR_CONCAT(a, b) QUENDO_ERR_CONCAT_(a, b)

// Returns the failure of the expression (an Err or a Result) from the enclosing
// function, which returns an Err or a Result. Variadic so that braced lists in the
// expression ({"GET", key}) need no extra parentheses.
#define RETURN_IF_ERROR(...)                                                          \
  do {                                                                                \
    if (::errors::Err quendo_err_ = ::errors::ErrOf(__VA_ARGS__)) return quendo_err_; \
  } while (false)

// Declares or assigns lhs from the value of a Result, or returns its failure:
//   ASSIGN_OR_RETURN(auto user, users.Get(id));
#define ASSIGN_OR_RETURN(lhs, ...) \
  ASSIGN_OR_RETURN_IMPL_(QUENDO_ERR_CONCAT(quendo_result_, __LINE__), lhs, __VA_ARGS__)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                   \
  if (!tmp.ok()) return tmp.err();            \
  lhs = std::move(tmp).value()

namespace errors {

// Carries a failure up through a route handler to the one adapter that answers it
// (util::Handle). Only handler code raises; the layers below return errors as values.
class Raised : public std::exception {
 public:
  explicit Raised(Err err) : err_(std::move(err)), what_(err_.Message()) {}
  const Err& err() const { return err_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Err err_;
  std::string what_;
};

// Standard reason phrase of an HTTP status code ("" when unknown).
std::string_view StatusText(int code);

}  // namespace errors
