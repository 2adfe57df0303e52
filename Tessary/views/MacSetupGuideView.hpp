#pragma once

#include <QDialog>
#include <QRect>
#include <optional>
#include <string_view>
#include <array>
#include <functional>

#include "TessaryCore/localization/AppLanguage.hpp"

class QLabel;
class QPushButton;

namespace tessary {

class SymbolLabel;

// The beginner's setup guide: seven numbered steps from installing to pairing, two of
// them with the live state of a permission and a button that runs its action. "Done"
// and Escape close it.
class MacSetupGuideView : public QDialog {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> openScreenRecordingSettings;
    std::function<void()> openAccessibilitySettings;
  };

  MacSetupGuideView(AppLanguage language, bool screenPermissionGranted, bool accessibilityPermissionGranted,
                    Actions actions, QWidget* parent = nullptr);

  // Shows the permission states and texts as given now.
  void refresh(AppLanguage language, bool screenPermissionGranted, bool accessibilityPermissionGranted);
  // Why the screen cannot be captured (a key), when known and no settings page could
  // change it: the screen-recording step then names it and offers no button.
  void setScreenCaptureProblem(std::optional<std::string_view> problem);

  static constexpr int preferredWidth = 680, preferredHeight = 760, minimumSide = 620;
  // Room left above for the title bar the window manager adds.
  static constexpr int decorationAllowance = 40;
  // Where the guide opens: its preferred size, but never taller or wider than the screen's
  // available area leaves room for (a 1366x768 screen has about 740 pixels), centred on
  // the main window and kept inside that area with its title bar.
  static QRect openingGeometry(const QRect& available, const QRect& parentFrame);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppLanguage language_ = AppLanguage::english;
  bool screen_ = false, accessibility_ = false;
  std::optional<std::string_view> screenProblem_;
  struct StepWidgets {
    QLabel* badge = nullptr;
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QPushButton* button = nullptr;
  };

  Actions actions_;
  SymbolLabel* header_;
  QPushButton* done_;
  QLabel* introductionTitle_;
  QLabel* introductionText_;
  std::array<StepWidgets, 7> steps_;
  SymbolLabel* discoveryNote_;
};

}  // namespace tessary
