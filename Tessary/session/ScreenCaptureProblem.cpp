/*
 * Translates between the grabber's Availability and CaptureError, and gives the text key for each
 * cause. A CaptureError gets its text by way of availability(), so the wording is chosen in one
 * place, text(Availability).
 */
#include "Tessary/session/ScreenCaptureProblem.hpp"

#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

std::optional<std::string_view> ScreenCaptureProblem::text(Availability availability) {
  switch (availability) {
    case Availability::available:
      return std::nullopt;
    case Availability::noDisplay:
      return text::captureNoDisplay;
    case Availability::waylandSession:
      return text::captureWaylandSession;
    case Availability::unsupported:
      return text::captureUnsupportedFormat;
    case Availability::noSharedMemory:
      return text::captureNoSharedMemory;
    case Availability::noDamage:
      return text::captureNoDamage;
    case Availability::waylandWithoutX:
      return text::captureWaylandWithoutX;
  }
  // Reached only by a value outside the enumerators.
  return text::captureNoDisplay;
}

CaptureError ScreenCaptureProblem::error(Availability availability) {
  switch (availability) {
    case Availability::available:
    // CaptureError has no value here for success, so `available` is folded into noDisplay;
    // converting that error back gives Availability::noDisplay, not `available`.
    case Availability::noDisplay:
      return CaptureError::noDisplay;
    case Availability::waylandSession:
      return CaptureError::waylandSession;
    case Availability::unsupported:
      return CaptureError::unsupportedFormat;
    case Availability::noSharedMemory:
      return CaptureError::noSharedMemory;
    case Availability::noDamage:
      return CaptureError::noDamage;
    case Availability::waylandWithoutX:
      return CaptureError::waylandWithoutX;
  }
  return CaptureError::noDisplay;
}

// Never returns `available`. The header's text(CaptureError) dereferences the optional text of
// this result, and `available` is the one enumerator without a text.
ScreenCaptureProblem::Availability ScreenCaptureProblem::availability(CaptureError error) {
  switch (error) {
    case CaptureError::noDisplay:
      return Availability::noDisplay;
    case CaptureError::waylandSession:
      return Availability::waylandSession;
    case CaptureError::unsupportedFormat:
      return Availability::unsupported;
    case CaptureError::noSharedMemory:
      return Availability::noSharedMemory;
    case CaptureError::noDamage:
      return Availability::noDamage;
    case CaptureError::waylandWithoutX:
      return Availability::waylandWithoutX;
  }
  return Availability::noDisplay;
}

}  // namespace tessary
