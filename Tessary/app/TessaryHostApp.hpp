#pragma once

#include <QObject>
#include <QRect>
#include <memory>

#include "Tessary/views/MacHostRootView.hpp"

class QScreen;

namespace tessary {

class MacHostMenuBarView;
class MacHostModel;
class MacHostWindow;

// The program's two scenes around the one model: the main window and the menu bar
// item. With a system tray the program outlives its closed window; without one,
// closing the window quits.
class TessaryHostApp : public QObject {
  Q_OBJECT
 public:
  TessaryHostApp(MacHostModel& model, MacHostRootView::Options options, QObject* parent = nullptr);
  ~TessaryHostApp() override;

  // The icon's name in the desktop's icon theme, as installed beside the launcher.
  static constexpr const char* applicationIconName = "tessary.host";
  static constexpr int preferredWidth = 1040;
  static constexpr int preferredHeight = 860;
  static constexpr int decorationAllowance = 40;

  // Where the window opens: its preferred size within the screen's available area (never
  // below the minimum), centred there.
  static QRect openingGeometry(const QScreen* screen);
  static QRect openingGeometry(const QRect& availableArea);

  MacHostWindow* window() const { return window_.get(); }
  MacHostMenuBarView* menuBar() const { return menuBar_.get(); }

  // Shows the window and brings it to the front, also once more after the current event.
  void openMainWindow();

 private:
  MacHostModel& model_;
  std::unique_ptr<MacHostWindow> window_;
  std::unique_ptr<MacHostMenuBarView> menuBar_;
};

}  // namespace tessary
