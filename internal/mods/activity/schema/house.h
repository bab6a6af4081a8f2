// Property listings and articles about them. The module keeps their tables; no route
// reads or writes them yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/resource/model.h"

namespace activity::schema {

// A floor plan.
struct LayOut {
  // The first member; brace initialisers fill a plan in the order declared here.
  std::string img;
  std::string title;
  std::string price;
  // Absent gives null in the JSON, an empty list gives [].
  std::optional<std::vector<std::string>> labels;
  double area = 0;
  std::string direction;
  static const record::Schema& Describe();
};

// A sales adviser.
struct Adviser {
  std::string avatar;
  std::string name;
  std::string phone;
  static const record::Schema& Describe();
};

// Texts throughout, including the sizes. The test fills this type by position, so reordering
// members of the same type shifts values without a compile error.
struct BasicInfo {
  std::string area;
  std::string address;
  std::string type;
  std::string unit_struct;
  std::string status;
  std::string master_type;
  std::string show_address;
  std::string buildingarea;
  static const record::Schema& Describe();
};

// Part of Detail, filled by position like BasicInfo.
struct SalesInfo {
  std::string status;
  std::string duration;
  std::string sales_type;
  std::string sales_address;
  std::string sales_phone;
  static const record::Schema& Describe();
};

struct CommunityInfo {
  std::string packing_num;
  // Its JSON key is roomNUM, set by hand in Describe.
  std::string room_num;
  std::string greening_rate;
  std::string r19009_ratio;
  std::string r19010_ratio;
  std::string r19011_ratio;
  std::string property_type;
  std::string property_name;
  // Kept as text, for example "3.5", unlike the integer House::price.
  std::string property_price;
  static const record::Schema& Describe();
};

// Held by value, so a listing always has the three parts, with empty texts until they are filled.
struct Detail {
  BasicInfo basic_info;
  SalesInfo sales_info;
  CommunityInfo community_info;
  static const record::Schema& Describe();
};

// Counts of nearby facilities.
struct Surroundings {
  int64_t bus_num = 0;
  int64_t school_num = 0;
  int64_t hospital_num = 0;
  int64_t life_num = 0;
  int64_t metro_num = 0;
  static const record::Schema& Describe();
};

// The optional lists tell "not given" (NULL) from "given but empty" ([]). Plain members have no
// such state: an unset number is 0 and an unset text is empty.
struct House : dbx::BaseModel {
  std::string name;
  std::string title;
  std::string cover;
  int64_t price = 0;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<std::string>> videos;
  std::optional<std::vector<std::string>> watch_avatars;
  int64_t watch_num = 0;
  double area = 0;  // floor area
  // Free text, not a time, so a month without a day such as "2024-10" fits.
  std::string open_at;
  std::string master_type;
  std::string address;
  double latitude = 0;
  double longitude = 0;
  // List order is kept when stored and read back.
  std::optional<std::vector<LayOut>> lay_outs;
  std::optional<std::vector<Adviser>> advisers;
  uint64_t area_id = 0;
  Detail detail;
  Surroundings surroundings;
  std::string status;
  static const record::Schema& Describe();
};

struct HouseArticle : dbx::BaseModel {
  // The id of the House row the article belongs to.
  uint64_t house_id = 0;
  std::string title;
  std::string cover;
  std::string name;  // the author
  // Text as well, for example "2024-10-01".
  std::string push_at;
  std::string content;
  std::string status;
  static const record::Schema& Describe();
};

}  // namespace activity::schema
