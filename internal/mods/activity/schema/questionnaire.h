// Questionnaires (their questions kept as one JSON column) and customers' answer records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/resource/model.h"

namespace activity::schema {

// One question.
struct QuestionnaireTable {
  std::string label;
  std::string typer;  // the mini program's input kind
  bool required = false;
  std::optional<std::vector<std::string>> options;  // the choices of a choice question
  static const record::Schema& Describe();
};

// One answered question: a copy of the question and the answer beside it.
struct QuestionDetailTable : QuestionnaireTable {
  std::string answer;
  static const record::Schema& Describe();
};

struct Questionnaire : dbx::BaseModel {
  std::string title;
  std::string cover;
  // Optional here but not null in the table: a write without them fails at the database.
  std::optional<record::Time> start_at;
  std::optional<record::Time> end_at;
  std::optional<std::vector<QuestionnaireTable>> content;
  int64_t point = 0;  // points that answering earns
  uint64_t area_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "Questionnaire not found";
  static const record::Schema& Describe();
};

// One customer's answers to one questionnaire.
struct QeustionDetail : dbx::BaseModel {
  uint64_t question_id = 0;
  uint64_t customer_id = 0;
  std::optional<std::vector<QuestionDetailTable>> content;
  std::string status;

  static constexpr std::string_view kNotFound = "Qeustion detail not found";
  static const record::Schema& Describe();
};

}  // namespace activity::schema
