// A business record that is the key-only columns alone (a generated 20-character text
// key and two times), declared by its name and its not-found text:
//   using Point = mods::KeyOnlyRecord<"Point", "Point not found">;
#pragma once

#include <string_view>

#include "pkg/record/record.h"
#include "pkg/resource/model.h"

namespace mods {

template <record::Literal kName, record::Literal kNotFoundText>
struct KeyOnlyRecord : resource::KeyOnly {
  static constexpr std::string_view kNotFound = kNotFoundText.view();
  static const record::Schema& Describe() {
    static const record::Schema s = resource::KeyOnlyModel<KeyOnlyRecord>(kName.view());
    return s;
  }
};

}  // namespace mods
