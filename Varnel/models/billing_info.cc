/*
 * Each named billing state is a shared constant built on first use, and a subscription's tier is
 * converted into units.
 */
#include "Varnel/models/billing_info.h"

namespace varnel {

const BillingStatus& BillingStatus::none() {
  static const BillingStatus status("none");
  return status;
}

const BillingStatus& BillingStatus::active() {
  static const BillingStatus status("active");
  return status;
}

const BillingStatus& BillingStatus::trialing() {
  static const BillingStatus status("trialing");
  return status;
}

const BillingStatus& BillingStatus::pastDue() {
  static const BillingStatus status("past_due");
  return status;
}

const BillingStatus& BillingStatus::unpaid() {
  static const BillingStatus status("unpaid");
  return status;
}

const BillingStatus& BillingStatus::canceled() {
  static const BillingStatus status("canceled");
  return status;
}

std::optional<std::int64_t> BillingInfo::tierUnits() const {
  std::int64_t units = 0;
  // An empty tier is caught before it is dereferenced. The builtin stores the product and returns
  // true on overflow: tier 3 gives 3 * 5 = 15.
  if (!tier || __builtin_mul_overflow(*tier, unitsPerTier, &units)) return std::nullopt;
  return units;
}

}  // namespace varnel
