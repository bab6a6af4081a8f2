#include "internal/mods/customer/dal/customer.h"

#include <vector>

namespace customer::dal {

errors::Result<std::shared_ptr<schema::Customer>> Customer::GetByWxSign(const util::Context& ctx,
                                                                        std::string_view wx_sign) const {
  // MySQL's default collation compares text ignoring case and trailing spaces; the sign
  // is matched exactly on every engine by checking the few rows it lets through.
  std::vector<std::shared_ptr<schema::Customer>> rows;
  RETURN_IF_ERROR(
      errors::WithStack(DB(ctx).Where("wx_sign=?", {std::string(wx_sign)}).Order("id").Find(&rows)));
  for (auto& c : rows)
    if (c->wx_sign == wx_sign) return c;
  return std::shared_ptr<schema::Customer>();
}

}  // namespace customer::dal
