#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace tessary {

// Writes what the program's windows show (each named widget's visibility and text) to a
// JSON file several times a second, so a test driving the real process can read the
// window as a user sees it. Runs only when TESSARY_TEST_WINDOW_STATE names the file.
class WindowTextSnapshot : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* pathVariable = "TESSARY_TEST_WINDOW_STATE";

  // Null unless the variable is set.
  static WindowTextSnapshot* installFromEnvironment(QObject* parent);

  void writeNow();

 private:
  WindowTextSnapshot(QString path, QObject* parent);

  QString path_;
  QTimer timer_;
};

}  // namespace tessary
