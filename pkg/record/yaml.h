// Filling records from YAML: a document is read as the JSON document it stands for and
// bound as that JSON would be (record/bind.h). yaml-cpp stays inside this library.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/record/record.h"

namespace record {

// The JSON document a YAML one stands for is led by the record it fills: a key that
// names a field in lower case ("parentid") becomes its JSON key, and a plain scalar
// becomes what the JSON text of it would be (true, 12) unless it fills a text field,
// where it stays a text as every quoted or tagged scalar does ("007", yes). A document
// nested deeper than 64 levels, or with more nodes than about twice its text's length
// (aliases can repeat a node without end), is refused with the YAML reader's errors.

// Decodes a YAML mapping into obj, then checks the rules (as BindJSON).
errors::Err BindYAML(std::string_view text, void* obj, const Schema& schema);
// Sets one field from a YAML document (as BindFieldJSON): a list of records, say.
errors::Err BindFieldYAML(std::string_view text, void* obj, const Schema& schema, const Field& f);

}  // namespace record
