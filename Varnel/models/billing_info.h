// Varnel/models/billing_info.h
//
// The account's subscription (BillingInfo), the answer of the billing call, and its open set of
// status strings (BillingStatus). Plain values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_BILLING_INFO_H_
#define VARNEL_MODELS_BILLING_INFO_H_

#include <cstdint>
#include <optional>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/models/open_string.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

struct BillingStatus : OpenString<BillingStatus> {
  using OpenString::OpenString;

  // Created once, on first use; safe to read from any thread.
  static const BillingStatus& none();      // "none"
  static const BillingStatus& active();    // "active"
  static const BillingStatus& trialing();  // "trialing"
  static const BillingStatus& pastDue();   // "past_due"
  static const BillingStatus& unpaid();    // "unpaid"
  static const BillingStatus& canceled();  // "canceled"
};

struct BillingInfo {
  static constexpr std::int64_t unitsPerTier = 5;

  bool enabled;
  std::optional<std::int64_t> tier;
  BillingStatus status;
  std::optional<Date> currentPeriodEnd;
  bool cancelAtPeriodEnd;
  bool hasCustomer;
  std::int64_t used;
  std::int64_t limit;
  bool overLimit;

  // Whether there is a tier (a tier of 0 counts).
  bool hasTier() const { return tier.has_value(); }

  // tier × unitsPerTier; none without a tier, and none when the product does not fit in 64 bits.
  std::optional<std::int64_t> tierUnits() const;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("enabled", &BillingInfo::enabled),
                      optionalField("tier", &BillingInfo::tier),
                      requiredField("status", &BillingInfo::status),
                      optionalField("currentPeriodEnd", &BillingInfo::currentPeriodEnd),
                      requiredField("cancelAtPeriodEnd", &BillingInfo::cancelAtPeriodEnd),
                      requiredField("hasCustomer", &BillingInfo::hasCustomer),
                      requiredField("used", &BillingInfo::used),
                      requiredField("limit", &BillingInfo::limit),
                      requiredField("overLimit", &BillingInfo::overLimit)};
  }
  friend bool operator==(const BillingInfo&, const BillingInfo&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_BILLING_INFO_H_
