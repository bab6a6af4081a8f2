// Points given or taken by the console: the customer's balance and its ledger row move
// together, with the customer's row locked, so concurrent changes add up exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/mods/customer/dal/customer.h"
#include "internal/mods/customer/schema/balance.h"
#include "pkg/resource/resource.h"

namespace customer::biz {

// The ledger type of the rows the console writes.
inline constexpr std::string_view kConsolePoints = "console";

class Points {
 public:
  Points(dbx::Trans trans, std::shared_ptr<dal::Customer> customers,
         std::shared_ptr<resource::Dal<schema::Balance>> balances)
      : trans_(std::move(trans)), customers_(std::move(customers)), balances_(std::move(balances)) {}

  // Adds form.change (signed, not 0) to the customer's balance and writes the ledger
  // row with the balance before and after and the caller as its creator. A balance
  // that would fall below 0 is refused (400) and nothing is written.
  errors::Result<std::shared_ptr<schema::Balance>> Change(const util::Context& ctx, uint64_t customer_id,
                                                          const schema::PointsForm& form) const;

 private:
  dbx::Trans trans_;
  std::shared_ptr<dal::Customer> customers_;
  std::shared_ptr<resource::Dal<schema::Balance>> balances_;
};

}  // namespace customer::biz
