#pragma once

#include <QWidget>

#include "Tessary/views/MacHostRootView.hpp"

namespace tessary {

class MacHostModel;

// The main window "main": the root view in the chosen language on the dark scheme.
class MacHostWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int minimumContentWidth = 760;
  static constexpr int minimumContentHeight = 560;

  MacHostWindow(MacHostModel& model, MacHostRootView::Options options, QWidget* parent = nullptr);
  MacHostRootView* rootView() const { return rootView_; }
  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  MacHostRootView* rootView_;
};

}  // namespace tessary
