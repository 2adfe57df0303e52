/*
 * Builds the setup list and the permission button's look from the permission flags alone. Pass the
 * same flags to both functions, or a step's symbol and its button will disagree.
 */
#include "Tessary/views/SetupGuideContent.hpp"

#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

// The flags affect only the symbol and tint of steps 5 and 6. With screen true and accessibility
// false, step 5 is a green check mark and step 6 stays orange.
std::array<SetupGuideContent::Step, 7> SetupGuideContent::steps(bool screen, bool accessibility) {
  constexpr std::string_view allowed = "checkmark.circle.fill";
  // Step numbers are written by hand, so inserting a step means renumbering those after it and
  // changing the array size in both files.
  return {{
      {1, "arrow.down.circle.fill", Tint::blue, text::downloadTheMacApp, text::downloadTheMacAppDetail, Permission::none},
      {2, "shippingbox.fill", Tint::blue, text::openTheDMG, text::openTheDMGDetail, Permission::none},
      {3, "folder.fill", Tint::blue, text::dragToApplications, text::dragToApplicationsDetail, Permission::none},
      {4, "macwindow", Tint::blue, text::launchTessary, text::launchTessaryDetail, Permission::none},
      {5, screen ? allowed : "rectangle.inset.filled.and.person.filled", screen ? Tint::green : Tint::orange,
       text::allowScreenRecording, text::allowScreenRecordingDetail, Permission::screenRecording},
      {6, accessibility ? allowed : "accessibility", accessibility ? Tint::green : Tint::orange, text::allowAccessibility,
       text::allowAccessibilityDetail, Permission::accessibility},
      {7, "iphone.and.arrow.forward", Tint::blue, text::connectFromYourIPhone, text::connectFromYourIPhoneDetail,
       Permission::none},
  }};
}

SetupGuideContent::PermissionButton SetupGuideContent::permissionButton(bool granted) {
  if (granted) return {text::allowed, Tint::gray};
  return {text::openSettings, Tint::blue};
}

}  // namespace tessary
