// Varnel/models/device_platform.h
//
// The kind of a device. A closed enumeration whose reading never fails on an unknown string: any
// string that names no case reads as `unknown` (and is written back as "unknown"), while creation
// with fromRawValue<DevicePlatform> gives nothing for it.

#ifndef VARNEL_MODELS_DEVICE_PLATFORM_H_
#define VARNEL_MODELS_DEVICE_PLATFORM_H_

#include <array>
#include <optional>
#include <string_view>

#include "Varnel/models/closed_enumeration.h"

namespace varnel {

enum class DevicePlatform { web, macos, windows, unknown };

template <>
struct ClosedEnumeration<DevicePlatform> {
  static constexpr std::string_view name = "DevicePlatform";
  static constexpr std::array<std::string_view, 4> rawValues{"web", "macos", "windows", "unknown"};
  static constexpr std::optional<DevicePlatform> fallback{DevicePlatform::unknown};
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DEVICE_PLATFORM_H_
