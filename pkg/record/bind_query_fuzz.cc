// Fuzz target for query binding (util::ParseQuery: the query string decoded, then
// record::BindQuery into a record with a field of every kind): any query either binds
// or fails with an error, never crashes, reads out of bounds or overflows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/answer/response.h"
#include "pkg/record/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request req;
  http::Response res;
  req.method = "GET";
  req.raw_query.assign(reinterpret_cast<const char*>(data), size);
  http::Ctx c(req, res);
  record_fuzz::Every e;
  (void)util::ParseQuery(c, &e);
  return 0;
}
