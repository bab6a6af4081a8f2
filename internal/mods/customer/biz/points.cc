/*
 * Applies a signed change of points to a customer's balance and records it as a ledger row, both
 * in one transaction. The checks that need no database come first; then the customer is read under
 * a lock, the new balance worked out, and balance and ledger row are written from the same
 * numbers.
 */
#include "internal/mods/customer/biz/points.h"

#include <chrono>
#include <string>

namespace customer::biz {

errors::Result<std::shared_ptr<schema::Balance>> Points::Change(const util::Context& ctx,
                                                                uint64_t customer_id,
                                                                const schema::PointsForm& form) const {
  if (form.change == 0) return errors::BadRequest("The change of points must not be 0");
  if (form.reason.size() > schema::PointsForm::kMaxReason)
    return errors::BadRequest("The reason is longer than {} bytes", schema::PointsForm::kMaxReason);
  // Filled inside the transaction, but returned only once Exec has succeeded.
  auto row = std::make_shared<schema::Balance>();
  RETURN_IF_ERROR(trans_.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    // The lock lasts until the transaction ends, so a second change of this customer waits here
    // and then starts from the balance the first one left.
    ASSIGN_OR_RETURN(auto customer, dbx::GetOrNotFound<schema::Customer>(
                                        customers_->DB(util::NewRowLock(tc)).Where("id=?", {customer_id}),
                                        std::string(schema::Customer::kNotFound)));
    const int64_t before = customer->balance;
    int64_t after = 0;
    // Signed overflow is undefined in C++, so the sum is checked as it is made: 10 plus
    // 9223372036854775807 does not fit and is refused.
    if (__builtin_add_overflow(before, form.change, &after))
      return errors::BadRequest("The change of points is out of range");
    if (after < 0)
      return errors::BadRequest("The balance of {} points cannot go below 0 (change {})", before,
                                form.change);
    // Only the balance: a concurrent edit of the customer's other fields stays.
    RETURN_IF_ERROR(errors::WithStack(
        customers_->DB(tc)
            .Where("id=?", {customer_id})
            .Update({{"balance", after}, {"updated_at", record::Time(std::chrono::system_clock::now())}})));
    row->customer_id = customer_id;
    row->before = before;
    row->after = after;
    row->change = form.change;
    row->reason = form.reason;
    row->typer = std::string(kConsolePoints);
    row->creator_id = util::FromUserID(tc);
    return balances_->Create(tc, row.get());
  }));
  return row;
}

}  // namespace customer::biz
