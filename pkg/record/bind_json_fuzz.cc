// Fuzz target for JSON binding (util::ParseJSON over record::BindJSON): any body either
// fails with an error or fills the record, and a filled record written as JSON binds
// again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/answer/response.h"
#include "pkg/encoding/json/writer.h"
#include "pkg/record/fuzz_record.h"

namespace {

errors::Err Bind(std::string body, record_fuzz::Every* out) {
  http::Request req;
  http::Response res;
  req.method = "POST";
  req.body = std::move(body);
  http::Ctx c(req, res);
  return util::ParseJSON(c, out);
}

std::string Written(const record_fuzz::Every& e) {
  std::string out;
  json::Writer w(out);
  record::Write(w, e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  record_fuzz::Every first;
  if (Bind(std::string(reinterpret_cast<const char*>(data), size), &first)) return 0;
  const std::string written = Written(first);
  record_fuzz::Every again;
  if (auto err = Bind(written, &again)) {
    fprintf(stderr, "written record does not bind: %s\n%s\n", err.Message().c_str(), written.c_str());
    __builtin_trap();
  }
  if (Written(again) != written) {
    fprintf(stderr, "record changed on the way back:\n%s\n%s\n", written.c_str(), Written(again).c_str());
    __builtin_trap();
  }
  return 0;
}
