// Varnel/models/query_enumerations.h
//
// The closed enumerations whose raw strings the API client puts into query strings: the sort field
// and order of a folder listing and the disposition of a download URL. Each also reads and writes
// as a JSON string.

#ifndef VARNEL_MODELS_QUERY_ENUMERATIONS_H_
#define VARNEL_MODELS_QUERY_ENUMERATIONS_H_

#include <array>
#include <optional>
#include <string_view>

#include "Varnel/models/closed_enumeration.h"

namespace varnel {

enum class DriveSortField { name, updatedAt, size };

template <>
struct ClosedEnumeration<DriveSortField> {
  static constexpr std::string_view name = "DriveSortField";
  static constexpr std::array<std::string_view, 3> rawValues{"name", "updatedAt", "size"};
  static constexpr std::optional<DriveSortField> fallback{};
};

enum class DriveSortOrder { asc, desc };

template <>
struct ClosedEnumeration<DriveSortOrder> {
  static constexpr std::string_view name = "DriveSortOrder";
  static constexpr std::array<std::string_view, 2> rawValues{"asc", "desc"};
  static constexpr std::optional<DriveSortOrder> fallback{};
};

// `inline_` stands for the case "inline", whose name is a C++ keyword.
enum class DownloadDisposition { inline_, attachment };

template <>
struct ClosedEnumeration<DownloadDisposition> {
  static constexpr std::string_view name = "DownloadDisposition";
  static constexpr std::array<std::string_view, 2> rawValues{"inline", "attachment"};
  static constexpr std::optional<DownloadDisposition> fallback{};
};

}  // namespace varnel

#endif  // VARNEL_MODELS_QUERY_ENUMERATIONS_H_
