// Categories are the plain pattern. They have a program of their own: the suite clears
// the table between tests, which no product row may refer to.
#include "internal/mods/product/schema/product_category.h"

#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(ProductCategory, {.prefix = "product-categories",
                                              .schema = &product::schema::ProductCategory::Describe(),
                                              .not_found = "Product category not found",
                                              .body = R"({"parentId":0,"name":"体检","introduce":"健康类",)"
                                                      R"("icon":"https://x/i.png","status":"enabled"})"});

namespace {

TEST(ProductCategory, ParentNamingItselfIsStoredUnchanged) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    auto c = s->Do("POST", "/api/v1/product-categories", R"({"name":"a"})");
    ASSERT_EQ(c.status, 200) << c.body;
    auto id = c.data().at("id").to_number<uint64_t>();
    auto path = "/api/v1/product-categories/" + std::to_string(id);
    ASSERT_EQ(s->Do("PUT", path, R"({"name":"a","parentId":)" + std::to_string(id) + "}").status, 200);
    EXPECT_EQ(s->Do("GET", path).data().at("parentId").to_number<uint64_t>(), id);
  }
}

}  // namespace
