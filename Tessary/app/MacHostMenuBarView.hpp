#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "TessaryCore/foundation/SettingsStore.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tessary {

class MacHostModel;

// The menu bar item: a tray icon ("link", or "display.and.arrow.down" while streaming)
// with "Open Tessary", the streaming switch and "Quit", in the chosen language.
class MacHostMenuBarView : public QObject {
  Q_OBJECT
 public:
  MacHostMenuBarView(MacHostModel& model, std::function<void()> openMainWindow, QObject* parent = nullptr);
  ~MacHostMenuBarView() override;

  void refresh();
  AppLanguage appLanguage() const;

  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* trayIcon() const { return trayIcon_; }
  // Whether a system tray holds the icon now. A panel may start after the host (at
  // login) or restart: the tray is looked for again every `trayCheckInterval`.
  bool isTrayAvailable() const { return trayAvailable_; }
  static constexpr std::chrono::milliseconds trayCheckInterval{2000};
  // Looks for the tray now (also what the timer does).
  void checkTray();
  // The symbol shown now.
  std::string_view symbol() const;

 signals:
  void trayAvailabilityChanged(bool available);

 private:
  MacHostModel& model_;
  std::function<void()> openMainWindow_;
  SettingsObservation languageObservation_;
  QMenu* menu_;
  QAction* open_;
  QAction* streaming_;
  QAction* agentStatus_;  // the latest agent notice's status, not clickable
  QAction* notListening_;  // shown, not clickable, while phones cannot connect
  QAction* quit_;
  QSystemTrayIcon* trayIcon_;
  QTimer trayWatch_;
  bool trayAvailable_ = false;
};

}  // namespace tessary
