/*
 * Describes questionnaires and customers' answer records, together with the two structs nested in
 * their content columns. The nested ones are built with record::Of and have no id or table options
 * of their own; the other two are models with tables. Content ties them together, as a list of
 * questions in one and of answered questions in the other.
 */
#include "internal/mods/activity/schema/questionnaire.h"

#include "internal/mods/columns.h"

namespace activity::schema {

const record::Schema& QuestionnaireTable::Describe() {
  // Typer gets its JSON key spelled out because "type" does not follow from the field name; the
  // others rely on the key style.
  static const record::Schema s = record::Of<QuestionnaireTable>("QuestionnaireTable")
                                      .Keys(record::KeyStyle::kCamel)
                                      .Add("Label", &QuestionnaireTable::label)
                                      .Add("Typer", &QuestionnaireTable::typer, {.json = "type"})
                                      .Add("Required", &QuestionnaireTable::required)
                                      .Add("Options", &QuestionnaireTable::options);
  return s;
}

const record::Schema& QuestionDetailTable::Describe() {
  // The question's fields come from the base schema, so a field added there shows up in answer
  // records too. Calling Describe here also builds that schema first if needed.
  static const record::Schema s = record::Of<QuestionDetailTable>("QuestionDetailTable")
                                      .Keys(record::KeyStyle::kCamel)
                                      .Base<QuestionnaireTable>(QuestionnaireTable::Describe())
                                      .Add("Answer", &QuestionDetailTable::answer);
  return s;
}

const record::Schema& Questionnaire::Describe() {
  using record::kFilter, record::kIndex, record::kLike, record::kNotNull;
  // Content may be NULL, so a questionnaire can be stored without questions, but not without its
  // start and end times.
  static const record::Schema s =
      resource::Model<Questionnaire>("Questionnaire")
          .Add("Title", &Questionnaire::title,
               {.size = 128, .flags = kNotNull | kIndex | kLike, .comment = "标题"})
          .Add("Cover", &Questionnaire::cover, {.size = 2048, .flags = kNotNull, .comment = "封面"})
          .Add("StartAt", &Questionnaire::start_at, {.flags = kNotNull, .comment = "开始时间"})
          .Add("EndAt", &Questionnaire::end_at, {.flags = kNotNull, .comment = "结束时间"})
          .Add("Content", &Questionnaire::content, {.comment = "问卷表单详情"})
          .Add("Point", &Questionnaire::point,
               {.flags = kNotNull, .default_value = "0", .comment = "问卷获得积分积分"})
          .Add("AreaID", &Questionnaire::area_id, mods::kAreaColumn)
          .Add("Status", &Questionnaire::status, {.size = 20, .flags = kIndex | kFilter, .comment = "状态"});
  return s;
}

const record::Schema& QeustionDetail::Describe() {
  using record::kFilter, record::kIndex;
  // QuestionID holds the id of the questionnaire, not of a single question; GetByCustomer matches
  // it together with CustomerID. The pair is not unique, so a customer may have several records.
  static const record::Schema s =
      resource::Model<QeustionDetail>("QeustionDetail")
          .Add("QuestionID", &QeustionDetail::question_id, {.flags = kIndex | kFilter})
          .Add("CustomerID", &QeustionDetail::customer_id, {.flags = kIndex | kFilter})
          .Add("Content", &QeustionDetail::content, {.comment = "问卷表单详情"})
          .Add("Status", &QeustionDetail::status, {.size = 20, .flags = kIndex | kFilter, .comment = "状态"});
  return s;
}

}  // namespace activity::schema
