/*
 * Pins the exact bytes the JSON writer produces: string escapes, comma placement in nested values,
 * and times with a fraction and zone offset.
 */
#include "pkg/encoding/json/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/datetime/datetime.h"

namespace {

TEST(JSONWriter, EscapesLikeOurClientsExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"岱徕", "\"岱徕\""},
      {"\xff", "\"\\ufffd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONWriter, SeparatorsAndNesting) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Uint(2).Bool(true).Null().EndArray();
  // The array's end asks for a comma before "c", while Key clears that request so none comes
  // before its value.
  w.Key("c").BeginObject().EndObject().Key("d").Raw("{\"x\":1}").EndObject();
  EXPECT_EQ(out, R"({"a":-1,"b":[2,true,null],"c":{},"d":{"x":1}})");
}

TEST(JSONWriter, TimeIsRFC3339WithFractionAndOffset) {
  setenv("TZ", "Asia/Shanghai", 1);
  datetime::ResetLocalZone();
  using namespace std::chrono;
  std::string out;
  json::Writer w(out);
  // The instant is 14:07:09 UTC, so 22:07:09 at +08:00; 120 ms loses its trailing zero.
  w.BeginArray().Time(json::TimePoint{seconds(1709647629) + milliseconds(120)}).EndArray();
  EXPECT_EQ(out, R"(["2024-03-05T22:07:09.12+08:00"])");
  // The zone is process-wide, so later tests would otherwise run in Shanghai time.
  setenv("TZ", "UTC", 1);
  datetime::ResetLocalZone();
}

}  // namespace
