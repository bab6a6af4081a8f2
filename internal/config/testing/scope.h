// For tests: puts the configuration record back as it was when the scope began, so
// that a test may change config::C() freely inside one.
#pragma once

#include "internal/config/config.h"

namespace config {

class TestScope {
 public:
  TestScope() : saved_(C()) {}
  ~TestScope() { C() = saved_; }
  TestScope(const TestScope&) = delete;
  TestScope& operator=(const TestScope&) = delete;

 private:
  Config saved_;
};

}  // namespace config
