// The JSON envelope, the answer operations every handler ends with, and the small
// request helpers (binding, token, path id, paging).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/dbx/paging.h"
#include "pkg/errors/errors.h"
#include "pkg/http/context.h"
#include "pkg/record/bind.h"
#include "pkg/record/record.h"

namespace util {

// Writes status, Content-Type application/json and the encoded body; keeps the bytes
// for the request log ("res-body"); stops the remaining steps.
void ResJSON(http::Ctx& c, int status, std::string body);

// {"success":true,"data":value}
template <typename T>
void ResSuccess(http::Ctx& c, const T& value) {
  std::string out;
  out.reserve(256);
  out.append("{\"success\":true,\"data\":");
  json::Writer w(out);
  record::Write(w, value);
  out.push_back('}');
  ResJSON(c, 200, std::move(out));
}

// {"success":true}
void ResOK(http::Ctx& c);

// {"success":true,"data":list,"total":n}; an absent list is [], a zero total omitted.
template <typename List>
void ResPage(http::Ctx& c, const List* list, const dbx::PaginationResult* result) {
  std::string out;
  out.reserve(1024);
  out.append("{\"success\":true,\"data\":");
  if (list) {
    json::Writer w(out);
    record::Write(w, *list);
  } else {
    out.append("[]");
  }
  if (result && result->total != 0) {
    out.append(",\"total\":");
    out.append(std::to_string(result->total));
  }
  out.push_back('}');
  ResJSON(c, 200, std::move(out));
}

// The error answer: the record found in err's chain (500 when none), with an optional
// explicit status. Failures of 500 and above are logged and their detail hidden.
void ResError(http::Ctx& c, const errors::Err& err, std::optional<int> status = std::nullopt);

// Decodes the JSON body into target and checks its rules ("Failed to parse json: %s").
errors::Err ParseJSON(http::Ctx& c, void* target, const record::Schema& schema);
template <record::Described T>
errors::Err ParseJSON(http::Ctx& c, T* target) {
  return ParseJSON(c, target, T::Describe());
}

// Fills target from the query string and checks its rules ("Failed to parse query: %s").
// given, when set, receives the fields whose key came with a value.
errors::Err ParseQuery(http::Ctx& c, void* target, const record::Schema& schema,
                       std::vector<const record::Field*>* given = nullptr);
template <record::Described T>
errors::Err ParseQuery(http::Ctx& c, T* target) {
  return ParseQuery(c, target, T::Describe());
}

// The bearer token: Authorization without "Bearer ", else the accessToken parameter.
std::string GetToken(http::Ctx& c);

// The path parameter "id" as an unsigned number of at most 32 bits.
errors::Err GetQueryID(http::Ctx& c, uint64_t* id);

// The value's JSON as text (prints the failure and returns "" when it cannot).
template <typename T>
std::string MarshalToString(const T& value) {
  std::string out;
  json::Writer w(out);
  record::Write(w, value);
  return out;
}

}  // namespace util
