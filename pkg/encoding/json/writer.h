// A small, fast JSON writer. Keys come out in the order written; strings are
// escaped the way our clients expect (<, > and & as \u003c, \u003e, \u0026).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

using TimePoint = std::chrono::system_clock::time_point;

// Appends s to out as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends t in RFC 3339 form with fractional seconds (trailing zeros dropped) and the
// local offset ("Z" for UTC), quoted.
void AppendTime(std::string& out, TimePoint t);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject() { Sep(); out_.push_back('{'); need_sep_ = false; return *this; }
  Writer& EndObject() { out_.push_back('}'); need_sep_ = true; return *this; }
  Writer& BeginArray() { Sep(); out_.push_back('['); need_sep_ = false; return *this; }
  Writer& EndArray() { out_.push_back(']'); need_sep_ = true; return *this; }

  Writer& Key(std::string_view k) {
    Sep();
    AppendString(out_, k);
    out_.push_back(':');
    need_sep_ = false;
    return *this;
  }
  Writer& String(std::string_view v) { Sep(); AppendString(out_, v); need_sep_ = true; return *this; }
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v) { Sep(); out_.append(v ? "true" : "false"); need_sep_ = true; return *this; }
  Writer& Null() { Sep(); out_.append("null"); need_sep_ = true; return *this; }
  Writer& Time(TimePoint t) { Sep(); AppendTime(out_, t); need_sep_ = true; return *this; }
  // Already-encoded JSON, written as it is.
  Writer& Raw(std::string_view json) { Sep(); out_.append(json); need_sep_ = true; return *this; }

  std::string& out() { return out_; }

 private:
  void Sep() {
    if (need_sep_) out_.push_back(',');
  }
  std::string& out_;
  bool need_sep_ = false;
};

}  // namespace json
