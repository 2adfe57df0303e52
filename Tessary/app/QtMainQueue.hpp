#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "TessaryCore/foundation/MainQueue.hpp"

namespace tessary {

// The main queue of the Qt application: tasks run on the GUI thread's event loop.
class QtMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }
  bool isMainThread() const override {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
  }
};

}  // namespace tessary
