#include "internal/bootstrap/run.h"

namespace bootstrap {

errors::Err Run(const util::Context&, const std::string&, const std::string&, const std::string&) {
  return errors::New("the run operation is being built");
}

}  // namespace bootstrap
