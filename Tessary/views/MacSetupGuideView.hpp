#pragma once

#include <QDialog>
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

 private:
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
