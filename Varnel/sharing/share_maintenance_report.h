// Varnel/sharing/share_maintenance_report.h
//
// What one maintenance pass over the shares did: the item seals and payload seals the server took,
// the shares given up because they moved on under the pass, and the shares given up on a failure
// with the message a user would be shown.

#ifndef VARNEL_SHARING_SHARE_MAINTENANCE_REPORT_H_
#define VARNEL_SHARING_SHARE_MAINTENANCE_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Varnel/platform/base/hasher.h"

namespace varnel {

// A plain value; a default-made report is the empty one. Two reports are equal when all four
// fields are (`failures` as a map, whatever the order the failures happened in).
struct ShareMaintenanceReport {
  std::int64_t itemsSealed = 0;                 // item seals the server accepted
  std::int64_t payloadsResealed = 0;            // payload seals that completed
  std::vector<std::string> changed;             // shares given up as changed, in the order met
  std::map<std::string, std::string> failures;  // share id -> the message of its failure

  friend bool operator==(const ShareMaintenanceReport&, const ShareMaintenanceReport&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ShareMaintenanceReport> {
  std::size_t operator()(const varnel::ShareMaintenanceReport& report) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(report.itemsSealed);
    hasher.combine(report.payloadsResealed);
    hasher.combine(report.changed.size());
    for (const std::string& id : report.changed) hasher.combine(id);
    hasher.combine(report.failures.size());
    for (const auto& [id, message] : report.failures) {
      hasher.combine(id);
      hasher.combine(message);
    }
    return hasher.finalize();
  }
};

#endif  // VARNEL_SHARING_SHARE_MAINTENANCE_REPORT_H_
