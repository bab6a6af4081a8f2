// Filling records from outside input (a JSON body or a query string) and checking
// their binding rules. Failures carry the decoder's or the validator's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/record/record.h"

namespace record {

// Decodes a JSON object into obj by the JSON keys (matched exactly, else ignoring
// case); unknown keys are ignored. Then checks the rules.
errors::Err BindJSON(std::string_view body, void* obj, const Schema& schema);
// Fills obj from decoded query pairs by the query keys, then checks the rules. When
// given is set, it receives the fields whose key came with a non-empty value.
errors::Err BindQuery(const std::vector<std::pair<std::string, std::string>>& pairs, void* obj,
                      const Schema& schema, std::vector<const Field*>* given = nullptr);
// Sets one field from its JSON text (a nested record or list kept as a column).
errors::Err BindFieldJSON(std::string_view text, void* obj, const Schema& schema, const Field& f);
// Checks the rules; one line per failing field:
// Key: 'Rec.Field' Error:Field validation for 'Field' failed on the 'rule' tag
errors::Err Validate(const void* obj, const Schema& schema);
// The parameter of the rule tag in rules ("a b" of "required,oneof=a b"); none when the
// rules have no such tag.
std::optional<std::string_view> RuleParam(std::string_view rules, std::string_view tag);

template <Described T>
errors::Err BindJSON(std::string_view body, T* obj) {
  return BindJSON(body, obj, T::Describe());
}

}  // namespace record
