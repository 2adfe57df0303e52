#include "Tessary/app/MacHostMenuBarView.hpp"

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include "Tessary/agent/CodexAgentPanel.hpp"
#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/MenuBarContent.hpp"
#include "Tessary/views/RootViewContent.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

MacHostMenuBarView::MacHostMenuBarView(MacHostModel& model, std::function<void()> openMainWindow, QObject* parent)
    : QObject(parent), model_(model), openMainWindow_(std::move(openMainWindow)) {
  menu_ = new QMenu;
  menu_->setObjectName(QStringLiteral("menuBarMenu"));
  open_ = menu_->addAction(QString());
  open_->setObjectName(QStringLiteral("openTessary"));
  notListening_ = menu_->addAction(QString());
  notListening_->setObjectName(QStringLiteral("notListening"));
  notListening_->setEnabled(false);
  menu_->addSeparator();
  streaming_ = menu_->addAction(QString());
  streaming_->setObjectName(QStringLiteral("toggleStreaming"));
  agentStatus_ = menu_->addAction(QString());
  agentStatus_->setObjectName(QStringLiteral("agentNotificationStatus"));
  agentStatus_->setEnabled(false);
  menu_->addSeparator();
  quit_ = menu_->addAction(QString());
  quit_->setObjectName(QStringLiteral("quit"));

  connect(open_, &QAction::triggered, this, [this] {
    if (openMainWindow_) openMainWindow_();
  });
  connect(streaming_, &QAction::triggered, this, [this] {
    QPointer<MacHostModel> model(&model_);
    QMetaObject::invokeMethod(
        qApp, [model] {
          if (model) model->toggleTestScreenSharing();
        },
        Qt::QueuedConnection);
  });
  // Nothing of the program's own runs first: the loop ends and the process with it.
  connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

  trayIcon_ = new QSystemTrayIcon(this);
  trayIcon_->setObjectName(QStringLiteral("menuBarItem"));
  trayIcon_->setContextMenu(menu_);
  connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && openMainWindow_) openMainWindow_();
  });

  connect(&model_, &MacHostModel::isStreamingChanged, this, &MacHostMenuBarView::refresh);
  connect(&model_, &MacHostModel::agentNotificationStatusChanged, this, &MacHostMenuBarView::refresh);
  connect(&model_, &MacHostModel::listenerReadinessChanged, this, &MacHostMenuBarView::refresh);
  QPointer<MacHostMenuBarView> weak(this);
  languageObservation_ = model_.settings().observe(AppLanguage::storageKey, [weak] {
    QMetaObject::invokeMethod(
        qApp, [weak] {
          if (weak) weak->refresh();
        },
        Qt::QueuedConnection);
  });
  refresh();
  trayWatch_.setInterval(trayCheckInterval);
  connect(&trayWatch_, &QTimer::timeout, this, &MacHostMenuBarView::checkTray);
  trayWatch_.start();
  trayAvailable_ = QSystemTrayIcon::isSystemTrayAvailable();
  if (trayAvailable_) trayIcon_->show();
}

void MacHostMenuBarView::checkTray() {
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  if (available == trayAvailable_) return;
  trayAvailable_ = available;
  // Shown again on a tray that came (back): a new tray knows nothing of earlier icons.
  trayIcon_->hide();
  if (available) trayIcon_->show();
  emit trayAvailabilityChanged(available);
}

MacHostMenuBarView::~MacHostMenuBarView() {
  // The tray icon is a child of this object and is destroyed after this body, so it outlives the
  // menu. Detaching first keeps it from referring to a deleted menu.
  trayIcon_->setContextMenu(nullptr);
  delete menu_;
}

AppLanguage MacHostMenuBarView::appLanguage() const {
  return RootViewContent::interfaceLanguage(RootViewContent::languageCode(
      model_.settings().stringValue(AppLanguage::storageKey), AppLanguage::defaultLanguageCode()));
}

std::string_view MacHostMenuBarView::symbol() const { return MenuBarContent::symbol(model_.isStreaming()); }

void MacHostMenuBarView::refresh() {
  const AppLanguage language = appLanguage();
  open_->setText(MainBundle::localized(language, text::openTessary));
  streaming_->setText(MainBundle::localized(language, MenuBarContent::streamingTitle(model_.isStreaming())));
  quit_->setText(MainBundle::localized(language, text::quit));
  agentStatus_->setText(MainBundle::localized(language, "Codex: ") +
                        CodexAgentPanel::localizedStatus(language, model_.agentNotificationStatus()));
  const bool notListening = model_.listenerReadiness() == MacHostModel::ListenerReadiness::notListening;
  notListening_->setText(MainBundle::localized(language, text::trayNotListening));
  notListening_->setVisible(notListening);
  trayIcon_->setToolTip(MainBundle::localized(language, notListening ? text::trayNotListening : text::appName));
  trayIcon_->setIcon(SymbolImage::outlinedIcon(symbol(), ViewStyle::color(Tint::white), QColor(0, 0, 0, 200)));
}

}  // namespace tessary
