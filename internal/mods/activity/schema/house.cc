/*
 * Describes property listings, their articles and the nested shapes inside a listing. The nested
 * types start from record::Of and choose camel-case keys themselves, while House and HouseArticle
 * start from resource::Model, which brings in the base model's fields. House reaches the nested
 * schemas through its member types, so a change to one of them alters the JSON of the listing that
 * holds it. The order of the Add calls is the order of the JSON keys.
 */
#include "internal/mods/activity/schema/house.h"

namespace activity::schema {

using record::KeyStyle;

const record::Schema& LayOut::Describe() {
  // With kCamel the field name gives the key, so Img becomes img. Labels is optional and is
  // written as null when absent; the other fields always have a value.
  static const record::Schema s = record::Of<LayOut>("LayOut")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("Img", &LayOut::img)
                                      .Add("Title", &LayOut::title)
                                      .Add("Price", &LayOut::price)
                                      .Add("Labels", &LayOut::labels)
                                      .Add("Area", &LayOut::area)
                                      .Add("Direction", &LayOut::direction);
  return s;
}

const record::Schema& Adviser::Describe() {
  // A listing holds a list of these, written as an array of objects with the keys avatar, name and
  // phone in this order.
  static const record::Schema s = record::Of<Adviser>("Adviser")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("Avatar", &Adviser::avatar)
                                      .Add("Name", &Adviser::name)
                                      .Add("Phone", &Adviser::phone);
  return s;
}

const record::Schema& BasicInfo::Describe() {
  // Only the first letter of Buildingarea is a capital, so its key is buildingarea, without an
  // inner capital. Spelling the name BuildingArea would change the key and lose the match with
  // JSON already written.
  static const record::Schema s = record::Of<BasicInfo>("BasicInfo")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("Area", &BasicInfo::area)
                                      .Add("Address", &BasicInfo::address)
                                      .Add("Type", &BasicInfo::type)
                                      .Add("UnitStruct", &BasicInfo::unit_struct)
                                      .Add("Status", &BasicInfo::status)
                                      .Add("MasterType", &BasicInfo::master_type)
                                      .Add("ShowAddress", &BasicInfo::show_address)
                                      .Add("Buildingarea", &BasicInfo::buildingarea);
  return s;
}

const record::Schema& SalesInfo::Describe() {
  // Status and the Sales fields repeat words used elsewhere in a listing, but there is no clash:
  // they sit under their own salesInfo object.
  static const record::Schema s = record::Of<SalesInfo>("SalesInfo")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("Status", &SalesInfo::status)
                                      .Add("Duration", &SalesInfo::duration)
                                      .Add("SalesType", &SalesInfo::sales_type)
                                      .Add("SalesAddress", &SalesInfo::sales_address)
                                      .Add("SalesPhone", &SalesInfo::sales_phone);
  return s;
}

const record::Schema& CommunityInfo::Describe() {
  // RoomNUM sets its key by hand to keep the capitals of roomNUM. The other keys follow from the
  // names, so R19009Ratio becomes r19009Ratio and renaming a field here also renames its key.
  static const record::Schema s = record::Of<CommunityInfo>("CommunityInfo")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("PackingNum", &CommunityInfo::packing_num)
                                      .Add("RoomNUM", &CommunityInfo::room_num, {.json = "roomNUM"})
                                      .Add("GreeningRate", &CommunityInfo::greening_rate)
                                      .Add("R19009Ratio", &CommunityInfo::r19009_ratio)
                                      .Add("R19010Ratio", &CommunityInfo::r19010_ratio)
                                      .Add("R19011Ratio", &CommunityInfo::r19011_ratio)
                                      .Add("PropertyType", &CommunityInfo::property_type)
                                      .Add("PropertyName", &CommunityInfo::property_name)
                                      .Add("PropertyPrice", &CommunityInfo::property_price);
  return s;
}

const record::Schema& Detail::Describe() {
  // Nests three described types by value, so the three objects are written even when nothing was
  // filled in; their texts are then empty strings, not null.
  static const record::Schema s = record::Of<Detail>("Detail")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("BasicInfo", &Detail::basic_info)
                                      .Add("SalesInfo", &Detail::sales_info)
                                      .Add("CommunityInfo", &Detail::community_info);
  return s;
}

const record::Schema& Surroundings::Describe() {
  // The counts are plain integers, so an unfilled one is written as 0 and can't be told from a
  // real count of zero.
  static const record::Schema s = record::Of<Surroundings>("Surroundings")
                                      .Keys(KeyStyle::kCamel)
                                      .Add("BusNum", &Surroundings::bus_num)
                                      .Add("SchoolNum", &Surroundings::school_num)
                                      .Add("HospitalNum", &Surroundings::hospital_num)
                                      .Add("LifeNum", &Surroundings::life_num)
                                      .Add("MetroNum", &Surroundings::metro_num);
  return s;
}

const record::Schema& House::Describe() {
  using record::kIndex, record::kNotNull;
  // Labels, Images, Videos, WatchAvatars, LayOuts and Advisers are optional lists: an absent one
  // is stored as NULL and reads back as null, distinct from []. Detail and Surroundings are plain
  // members and are written as objects. Several columns carry kIndex, but none has the kFilter or
  // kLike flags found in the schemas that have routes. Name must stay the first field added,
  // because the listing test cuts off the base keys at "name".
  static const record::Schema s =
      resource::Model<House>("House")
          .Add("Name", &House::name, {.size = 128, .flags = kNotNull | kIndex, .comment = "名字"})
          .Add("Title", &House::title, {.size = 128, .flags = kNotNull | kIndex, .comment = "标题"})
          .Add("Cover", &House::cover, {.size = 2048, .flags = kNotNull, .comment = "封面"})
          .Add("Price", &House::price, {.size = 11, .comment = "价格"})
          .Add("Labels", &House::labels, {.comment = "标签数组"})
          .Add("Images", &House::images, {.comment = "详图数组"})
          .Add("Videos", &House::videos, {.comment = "视频数组"})
          .Add("WatchAvatars", &House::watch_avatars, {.comment = "围观人数头像"})
          .Add("WatchNum", &House::watch_num, {.size = 11, .comment = "围观人数"})
          .Add("Area", &House::area, {.flags = kNotNull, .comment = "占地面积"})
          .Add("OpenAt", &House::open_at, {.comment = "开盘时间"})
          .Add("MasterType", &House::master_type, {.comment = "主力户型"})
          .Add("Address", &House::address, {.size = 1024, .flags = kNotNull, .comment = "楼盘地址"})
          .Add("Latitude", &House::latitude, {.comment = "经度"})
          .Add("Longitude", &House::longitude, {.comment = "维度"})
          .Add("LayOuts", &House::lay_outs, {.comment = "户型图数组"})
          .Add("Advisers", &House::advisers, {.comment = "顾问数组"})
          .Add("AreaID", &House::area_id, {.flags = kIndex, .comment = "城市id"})
          .Add("Detail", &House::detail, {.comment = "项目详情"})
          .Add("Surroundings", &House::surroundings, {.comment = "周边设施"})
          .Add("Status", &House::status, {.size = 20, .flags = kIndex, .comment = "状态"});
  return s;
}

const record::Schema& HouseArticle::Describe() {
  using record::kIndex, record::kLongText, record::kNotNull;
  // Content is marked kLongText because an article can outgrow a sized column; the test stores
  // 5000 characters. HouseID is an indexed plain id, and nothing declared here ties it to an
  // existing house. PushAt is text, so its index follows string order, which matches date order
  // for values written like 2024-10-01.
  static const record::Schema s =
      resource::Model<HouseArticle>("HouseArticle")
          .Add("HouseID", &HouseArticle::house_id, {.flags = kIndex, .comment = "房源id"})
          .Add("Title", &HouseArticle::title, {.size = 128, .flags = kNotNull | kIndex, .comment = "标题"})
          .Add("Cover", &HouseArticle::cover, {.size = 2048, .flags = kNotNull, .comment = "封面"})
          .Add("Name", &HouseArticle::name, {.size = 1024, .comment = "作者名字"})
          .Add("PushAt", &HouseArticle::push_at, {.flags = kIndex, .comment = "发布时间"})
          .Add("Content", &HouseArticle::content, {.flags = kLongText, .comment = "内容详情"})
          .Add("Status", &HouseArticle::status, {.size = 20, .flags = kIndex, .comment = "状态"});
  return s;
}

}  // namespace activity::schema
