// The product benchmarks' data: a SQLite file with products spread over 100 categories
// and 10 areas, one in seven disabled, with text of a realistic size in every column.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/load_server.h"
#include "internal/mods/mods.h"
#include "internal/mods/product/dal/product.h"
#include "pkg/resource/resource.h"

namespace bench {

inline constexpr int kProductCategories = 100;
inline constexpr int kProductAreas = 10;
// The filtered list of the benchmarks: one status, one area.
inline constexpr const char* kProductFilter = "status=enabled&areaId=3";

// Opens (and migrates) the product tables at dsn, tops them up to the categories and to
// rows products; the modules over it go to *mods_out when asked for. A totals age of 0
// counts every list total.
inline bool OpenSeededProducts(const std::string& dsn, int rows, std::shared_ptr<dbx::DB>* db_out,
                               std::shared_ptr<mods::Mods>* mods_out = nullptr,
                               std::chrono::seconds totals_max_age = std::chrono::seconds(60)) {
  using product::schema::Product;
  using product::schema::ProductCategory;
  std::shared_ptr<dbx::DB> db;
  std::shared_ptr<mods::Mods> m;
  if (!OpenModules(dsn, &mods::Mods::Product, totals_max_age, &db, &m)) return false;
  util::Context ctx;
  dbx::Trans trans(db);
  resource::Dal<ProductCategory> categories(db);
  product::dal::Product products(db);
  auto err = trans.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    std::vector<std::shared_ptr<ProductCategory>> cats;
    if (auto e = categories.DB(c).Order("id").Find(&cats)) return e;
    for (int i = static_cast<int>(cats.size()); i < kProductCategories; ++i) {
      auto k = std::make_shared<ProductCategory>();
      k->name = "权益分类-" + std::to_string(i);
      k->introduce = "分类介绍：本分类收录会员可兑换的权益产品。";
      k->icon = "https://cdn.example.com/categories/" + std::to_string(i) + "/icon.png";
      k->status = "enabled";
      if (auto e = categories.Create(c, k.get())) return e;
      cats.push_back(k);
    }
    ASSIGN_OR_RETURN(const int64_t have, products.DB(c).Count());
    auto expire = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    for (int64_t i = have; i < rows; ++i) {
      Product p;
      std::string n = std::to_string(i);
      p.category_id = cats[i % kProductCategories]->id;
      p.typer = "product";
      p.name = "权益产品-" + n;
      p.price = 100 + i % 50;
      p.stock = 100;
      p.max_num = 2;
      p.cover = "https://cdn.example.com/products/" + n + "/cover.png";
      p.business_imgs = std::vector<std::string>{"https://cdn.example.com/products/" + n + "/1.png",
                                                 "https://cdn.example.com/products/" + n + "/2.png"};
      p.details = "<p>产品详情：到店出示兑换码即可享受本权益，每位会员限兑两次。</p>";
      p.instructions = "兑换后请在有效期内使用。";
      p.policy = "兑换后不支持退货。";
      p.is_hot = i % 5 == 0;
      p.area_id = 1 + i % kProductAreas;
      p.status = i % 7 == 3 ? "disabled" : "enabled";
      p.expire_at = expire;
      if (auto e = products.Create(c, &p)) return e;
    }
    return {};
  });
  if (err) {
    fprintf(stderr, "seed: %s\n", err.Message().c_str());
    return false;
  }
  *db_out = std::move(db);
  if (mods_out) *mods_out = std::move(m);
  return true;
}

}  // namespace bench
