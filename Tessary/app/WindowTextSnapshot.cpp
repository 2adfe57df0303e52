#include "Tessary/app/WindowTextSnapshot.hpp"

#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QWidget>

#include "Tessary/views/SymbolLabel.hpp"

namespace tessary {

WindowTextSnapshot* WindowTextSnapshot::installFromEnvironment(QObject* parent) {
  const char* path = std::getenv(pathVariable);
  if (!path || !*path) return nullptr;
  return new WindowTextSnapshot(QString::fromLocal8Bit(path), parent);
}

WindowTextSnapshot::WindowTextSnapshot(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
  timer_.setInterval(200);
  connect(&timer_, &QTimer::timeout, this, &WindowTextSnapshot::writeNow);
  timer_.start();
}

void WindowTextSnapshot::writeNow() {
  QJsonObject widgets;
  auto record = [&widgets](QWidget* widget) {
    if (widget->objectName().isEmpty()) return;
    QJsonObject entry;
    entry.insert(QStringLiteral("visible"), widget->isVisible());
    if (auto* symbol = qobject_cast<SymbolLabel*>(widget)) {
      entry.insert(QStringLiteral("text"), symbol->text());
      entry.insert(QStringLiteral("symbol"), QString::fromStdString(symbol->symbol()));
    } else if (auto* box = qobject_cast<QMessageBox*>(widget)) {
      entry.insert(QStringLiteral("text"), box->text());
      entry.insert(QStringLiteral("informativeText"), box->informativeText());
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      entry.insert(QStringLiteral("text"), label->text());
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      entry.insert(QStringLiteral("text"), button->text());
    }
    if (widget->isWindow()) entry.insert(QStringLiteral("windowTitle"), widget->windowTitle());
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
      for (QAction* action : menu->actions()) {
        if (action->objectName().isEmpty()) continue;
        QJsonObject item;
        item.insert(QStringLiteral("visible"), action->isVisible());
        item.insert(QStringLiteral("text"), action->text());
        widgets.insert(action->objectName(), item);
      }
    }
    widgets.insert(widget->objectName(), entry);
  };
  for (QWidget* top : QApplication::topLevelWidgets()) {
    record(top);
    for (QWidget* child : top->findChildren<QWidget*>()) record(child);
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(widgets).toJson(QJsonDocument::Compact));
  file.commit();
}

}  // namespace tessary
