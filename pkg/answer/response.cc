/*
 * Writes the JSON answers and reads the common request inputs. Every answer here ends in ResJSON,
 * which stops the remaining steps; failures raised in a handler reach it through AnswerRaised and
 * ResError. The Parse functions and GetQueryID return their errors instead of answering, so the
 * caller decides what to send.
 */
#include "pkg/answer/response.h"

#include "pkg/answer/handle.h"

#include <charconv>

#include "pkg/logging/logging.h"

namespace util {

void ResJSON(http::Ctx& c, int status, std::string body) {
  c.Data(status, "application/json; charset=utf-8", std::move(body));
  c.has_res_body = true;
  c.Abort();
}

void ResOK(http::Ctx& c) { ResJSON(c, 200, "{\"success\":true}"); }

void ResError(http::Ctx& c, const errors::Err& err, std::optional<int> status) {
  errors::Error rec;
  if (auto found = errors::As(err)) {
    rec = std::move(*found);
  } else {
    // An error without a record of its own becomes a 500 carrying its message, which the check
    // below hides unless an explicit status under 500 was given.
    rec.id = "internal_server_error";
    rec.code = 500;
    rec.detail = err.Message();
    rec.status = std::string(errors::StatusText(500));
  }
  int code = status ? *status : rec.code;
  if (code >= 500) {
    auto ctx = NewStack(NewTag(c.ctx, "system"), err.Verbose());
    logging::Context(ctx)->Error("Internal server error", {logging::Error(err)});
    rec.detail = "Internal Server Error";
  }
  // Only the code follows an explicit status; id and status text stay. A plain error sent with 401
  // still has the id "internal_server_error".
  rec.code = code;
  std::string out = "{\"success\":false,\"error\":";
  out.append(rec.JSON());
  out.push_back('}');
  ResJSON(c, code, std::move(out));
}

void AnswerRaised(http::Ctx& c, const errors::Raised& raised) { ResError(c, raised.err()); }

errors::Err ParseJSON(http::Ctx& c, void* target, const record::Schema& schema) {
  if (auto err = record::BindJSON(c.req.body, target, schema))
    return errors::BadRequest("Failed to parse json: {}", err.Message());
  return {};
}

errors::Err ParseQuery(http::Ctx& c, void* target, const record::Schema& schema,
                       std::vector<const record::Field*>* given) {
  if (auto err = record::BindQuery(c.QueryPairs(), target, schema, given))
    return errors::BadRequest("Failed to parse query: {}", err.Message());
  return {};
}

std::string GetToken(http::Ctx& c) {
  std::string_view auth = c.req.Header("Authorization");
  std::string token;
  // The prefix is matched with its case and its space; any other value is taken whole, so "bearer
  // x" stays "bearer x".
  if (auth.starts_with("Bearer ")) token = std::string(auth.substr(7));
  else token = std::string(auth);
  if (token.empty()) token = c.Query("accessToken").value_or("");
  return token;
}

errors::Err GetQueryID(http::Ctx& c, uint64_t* id) {
  std::string_view text = c.Param("id");
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return errors::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  // The whole text must be digits: "-1", "7a" and "" fail here, while 4294967296 was caught above
  // as out of range. On failure id is left untouched.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return errors::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  *id = v;
  return {};
}

}  // namespace util
