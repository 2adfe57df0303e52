#pragma once

#include <array>
#include <string_view>

#include "Tessary/views/ViewStyle.hpp"

namespace tessary {

// The setup guide's seven steps, decided without widgets.
class SetupGuideContent {
 public:
  enum class Permission { none, screenRecording, accessibility };

  struct Step {
    int number;
    std::string_view symbol;
    Tint tint;
    std::string_view title;   // a key
    std::string_view detail;  // a key
    Permission permission;
    bool operator==(const Step&) const = default;
  };

  struct PermissionButton {
    std::string_view title;  // a key
    Tint tint;
    bool operator==(const PermissionButton&) const = default;
  };

  static std::array<Step, 7> steps(bool screenPermissionGranted, bool accessibilityPermissionGranted);
  static PermissionButton permissionButton(bool granted);
};

}  // namespace tessary
