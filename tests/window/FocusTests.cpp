// The keyboard path through the main window on this test's own X server: every Tab stop
// shows that it has the focus, nothing takes the focus that does nothing with it, and the
// clickable cards show the pointer over them and a press.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTimer>

#include "Tessary/agent/CodexAgentPanel.hpp"
#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/RoundedPanel.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

void settle() {
  QEventLoop loop;
  QTimer::singleShot(30, &loop, &QEventLoop::quit);
  loop.exec();
}

std::string describe(QWidget* widget) {
  return std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString();
}

class FocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    test::qtApplication();
    preview = std::make_unique<test::PreviewModel>();
    MacHostRootView::Options options;
    options.arguments = std::vector<std::string>{"tessary-host", "--design-preview"};
    options.clock = &preview->clock;
    options.requestScreenCaptureAccess = [] { return false; };
    app = std::make_unique<TessaryHostApp>(*preview->model, std::move(options));
    ASSERT_TRUE(test::pumpUntil([this] { return app->window()->isVisible(); }));
    preview->model->setPermissionsForTesting(false, false);  // the guide link shows too
  }
  void TearDown() override {
    app.reset();
    preview.reset();
    test::pumpEvents();
  }

  // Presses Tab in the window as a user would and returns the widget that has the focus.
  QWidget* tab() {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : app->window();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    settle();
    return QApplication::focusWidget();
  }

  std::unique_ptr<test::PreviewModel> preview;
  std::unique_ptr<TessaryHostApp> app;
};

TEST_F(FocusTest, EveryTabStopShowsItsFocus) {
  auto* window = app->window();
  for (bool expanded : {false, true}) {
    SCOPED_TRACE(expanded ? "agent panel open" : "agent panel closed");
    window->findChild<CodexAgentPanel*>()->setExpanded(expanded);
    window->activateWindow();
    QApplication::setActiveWindow(window);
    settle();
    std::vector<QWidget*> stops;
    QWidget* previous = tab();
    ASSERT_TRUE(previous);
    QImage previousFocused = previous->grab().toImage();
    for (int step = 0; step < 80; ++step) {
      stops.push_back(previous);
      QWidget* next = tab();
      ASSERT_TRUE(next);
      // The stop just left looks different now that it lost the focus.
      EXPECT_NE(previous->grab().toImage(), previousFocused) << describe(previous) << " shows no focus";
      if (next == stops.front()) break;
      previous = next;
      previousFocused = next->grab().toImage();
    }
    ASSERT_EQ(tab(), stops.at(1)) << "the path is a cycle";
    EXPECT_GE(stops.size(), 10u);
    std::string path;
    for (QWidget* stop : stops) path += describe(stop) + "; ";
    std::printf("%zu Tab stops: %s\n", stops.size(), path.c_str());
    for (QWidget* stop : stops) {
      // A column scrolls to the control that has the focus; it takes none itself.
      EXPECT_FALSE(qobject_cast<QScrollArea*>(stop)) << path;
      EXPECT_FALSE(qobject_cast<QScrollArea*>(stop->parentWidget())) << "a scroll viewport: " << path;
    }
    for (const char* card : {"screenRecordingCard", "accessibilityCard", "setupGuideLink", "codexAgentHeader"}) {
      auto* widget = window->findChild<QWidget*>(QString::fromLatin1(card));
      ASSERT_TRUE(widget) << card;
      EXPECT_NE(std::find(stops.begin(), stops.end(), widget), stops.end()) << card << " is no Tab stop: " << path;
    }
  }
}

TEST_F(FocusTest, CardsShowThePointerAndAPress) {
  for (const char* name : {"screenRecordingCard", "accessibilityCard", "setupGuideLink", "codexAgentHeader"}) {
    SCOPED_TRACE(name);
    auto* card = app->window()->findChild<CardButton*>(QString::fromLatin1(name));
    ASSERT_TRUE(card);
    int clicks = 0;
    auto counting = QObject::connect(card, &CardButton::clicked, [&] { ++clicks; });
    const QImage idle = card->grab().toImage();
    const QPointF inside(card->width() / 2.0, card->height() / 2.0);
    QEnterEvent enter(inside, card->mapToGlobal(inside), card->mapToGlobal(inside));
    QApplication::sendEvent(card, &enter);
    EXPECT_TRUE(card->isHovered());
    const QImage hovered = card->grab().toImage();
    EXPECT_NE(hovered, idle);
    QMouseEvent press(QEvent::MouseButtonPress, inside, card->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(card, &press);
    EXPECT_TRUE(card->isPressed());
    const QImage pressed = card->grab().toImage();
    EXPECT_NE(pressed, hovered);
    EXPECT_NE(pressed, idle);
    // Released outside the card: no click, and the card looks as before.
    const QPointF outside(-5, -5);
    QMouseEvent release(QEvent::MouseButtonRelease, outside, card->mapToGlobal(outside), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(card, &release);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    EXPECT_FALSE(card->isPressed());
    EXPECT_FALSE(card->isHovered());
    EXPECT_EQ(card->grab().toImage(), idle);
    EXPECT_EQ(clicks, 0);
    QObject::disconnect(counting);
    // Closing whatever a click may have opened keeps the next card's test clean.
    test::pumpEvents();
  }
}

}  // namespace
}  // namespace tessary
