/*
 * Hosts the root view edge to edge in a dark top-level widget whose title follows the view's
 * language, and queues the view's alerts on the event loop each time the window is shown.
 */
#include "Tessary/app/MacHostWindow.hpp"

#include <QTimer>
#include <QVBoxLayout>

#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

MacHostWindow::MacHostWindow(MacHostModel& model, MacHostRootView::Options options, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("main"));
  setMinimumSize(minimumContentWidth, minimumContentHeight);
  setPalette(ViewStyle::darkPalette());
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  rootView_ = new MacHostRootView(model, std::move(options), this);
  layout->addWidget(rootView_);
  connect(rootView_, &MacHostRootView::languageChanged, this, &MacHostWindow::refresh);
  // Connecting does not run the slot, so the first title is set here, after rootView_ exists,
  // because refresh reads the language from it.
  refresh();
}

void MacHostWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // After the window is mapped, so each alert opens over it as its own sheet.
  QTimer::singleShot(0, this, [this] { rootView_->presentAlerts(); });
}

void MacHostWindow::refresh() {
  setWindowTitle(MainBundle::localized(rootView_->interfaceLanguage(), text::appName));
}

}  // namespace tessary
