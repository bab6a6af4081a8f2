// Route handlers read straight through: they unwrap results with Must, and the one
// adapter below turns a failure into the error envelope.
#pragma once

#include <type_traits>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/http/context.h"
#include "pkg/answer/response.h"

namespace util {

// Raises a failure for the handler adapter to answer (a no-op for no error).
inline void Must(const errors::Err& err) {
  if (err) throw errors::Raised(err);
}
// The value of r, or r's failure raised for the handler adapter to answer.
template <typename T>
T Must(errors::Result<T>&& r) {
  if (!r.ok()) throw errors::Raised(r.err());
  return std::move(r).value();
}

// Answers a failure that escaped a handler body.
void AnswerRaised(http::Ctx& c, const errors::Raised& raised);

// Adapts a handler body to a route handler. The body answers with one of the Res*
// operations; a failure it raises with Must, or returns as an errors::Err, is answered
// by ResError. Happy paths throw nothing.
template <typename F>
http::Handler Handle(F body) {
  return [body = std::move(body)](http::Ctx& c) {
    try {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, http::Ctx&>, errors::Err>) {
        if (auto err = body(c)) ResError(c, err);
      } else {
        body(c);
      }
    } catch (const errors::Raised& raised) {
      AnswerRaised(c, raised);
    }
  };
}

}  // namespace util
