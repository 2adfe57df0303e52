#include "Tessary/app/TessaryHostApp.hpp"

#include <QApplication>
#include <QPointer>
#include <QStyleFactory>
#include <QSystemTrayIcon>

#include "Tessary/app/MacHostMenuBarView.hpp"
#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/views/ViewStyle.hpp"

namespace tessary {

TessaryHostApp::TessaryHostApp(MacHostModel& model, MacHostRootView::Options options, QObject* parent)
    : QObject(parent), model_(model) {
  // The dark scheme for the window and everything it opens (alerts, the guide).
  if (auto* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QApplication::setPalette(ViewStyle::darkPalette());

  window_ = std::make_unique<MacHostWindow>(model_, std::move(options));
  menuBar_ = std::make_unique<MacHostMenuBarView>(model_, [this] { openMainWindow(); });
  // Qt quits when the last window closes; with a menu bar item the program stays.
  QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
  window_->resize(1040, 860);
  window_->show();
}

TessaryHostApp::~TessaryHostApp() = default;

void TessaryHostApp::openMainWindow() {
  auto front = [](QWidget* window) {
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
  };
  front(window_.get());
  QPointer<QWidget> window(window_.get());
  QMetaObject::invokeMethod(
      this, [window, front] {
        if (window) front(window);
      },
      Qt::QueuedConnection);
}

}  // namespace tessary
