#include "Tessary/app/TessaryHostApp.hpp"

#include <algorithm>

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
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
  // The installed theme's icon, else the copy built in.
  QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(applicationIconName),
                                               QIcon(QStringLiteral(":/tessary/desktop/tessary.host.svg"))));

  window_ = std::make_unique<MacHostWindow>(model_, std::move(options));
  menuBar_ = std::make_unique<MacHostMenuBarView>(model_, [this] { openMainWindow(); });
  // Qt quits when the last window closes; with a menu bar item the program stays. The
  // tray may come later (a panel started after the host) or go away: closing follows it,
  // and a window hidden when the tray goes comes back, as nothing else could reach it.
  QApplication::setQuitOnLastWindowClosed(!menuBar_->isTrayAvailable());
  connect(menuBar_.get(), &MacHostMenuBarView::trayAvailabilityChanged, this, [this](bool available) {
    QApplication::setQuitOnLastWindowClosed(!available);
    if (!available && !window_->isVisible()) openMainWindow();
  });
  window_->setGeometry(openingGeometry(QGuiApplication::primaryScreen()));
  window_->show();
}

TessaryHostApp::~TessaryHostApp() = default;

QRect TessaryHostApp::openingGeometry(const QScreen* screen) {
  if (!screen) return QRect(0, 0, preferredWidth, preferredHeight);
  return openingGeometry(screen->availableGeometry());
}

QRect TessaryHostApp::openingGeometry(const QRect& available) {
  const QSize preferred(preferredWidth, preferredHeight);
  const QSize minimum(MacHostWindow::minimumContentWidth, MacHostWindow::minimumContentHeight);
  // Room for the title bar the window manager adds, when the screen has it to spare.
  const int decoration = available.height() - preferred.height() >= decorationAllowance ? 0 : decorationAllowance;
  const QSize size = preferred.boundedTo(available.size() - QSize(0, decoration)).expandedTo(minimum);
  // Centred below the allowance, but never past the area's bottom edge.
  const int x = available.x() + std::max(0, (available.width() - size.width()) / 2);
  const int y = std::clamp(available.y() + decoration + (available.height() - decoration - size.height()) / 2,
                           available.y(), std::max(available.y(), available.y() + available.height() - size.height()));
  return QRect(QPoint(x, y), size);
}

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
