// The menu bar item against a system tray that comes and goes on this test's own X
// server: a tray that appears after the host (a panel started later at login) gets the
// icon and closing the window no longer quits; a tray that goes away brings the window
// back. The icon reads on light and dark panels.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstring>

#include "Tessary/app/MacHostMenuBarView.hpp"
#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Runs the Qt loop until `condition` holds, at most `timeout` of real time.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// A stand-in for a panel's tray: owns the _NET_SYSTEM_TRAY_S0 selection and announces
// itself to the root window, as a panel following the freedesktop tray protocol does.
class FakeTray {
 public:
  FakeTray() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = screen->root;
    event.type = atom("MANAGER");
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = selection;
    event.data.data32[2] = window_;
    xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
    auto owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
    ok_ = owner && owner->owner == window_;
    std::free(owner);
  }
  ~FakeTray() { close(); }
  bool ok() const { return ok_; }
  // The panel quits: its window and selection go with its connection.
  void close() {
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  bool ok_ = false;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    test::qtApplication();
    preview = std::make_unique<test::PreviewModel>();
    MacHostRootView::Options options;
    options.arguments = std::vector<std::string>{"tessary-host", "--design-preview"};
    options.clock = &preview->clock;
    app = std::make_unique<TessaryHostApp>(*preview->model, std::move(options));
    ASSERT_TRUE(test::pumpUntil([this] { return app->window()->isVisible(); }));
  }
  void TearDown() override {
    app.reset();
    preview.reset();
    test::pumpEvents();
  }
  std::unique_ptr<test::PreviewModel> preview;
  std::unique_ptr<TessaryHostApp> app;
};

TEST_F(TrayTest, ATrayThatComesLaterGetsTheIconAndOneThatGoesBringsTheWindowBack) {
  const auto wait = MacHostMenuBarView::trayCheckInterval * 2 + 1s;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this display has no tray of its own";
    EXPECT_FALSE(app->menuBar()->isTrayAvailable());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());

    FakeTray tray;
    ASSERT_TRUE(tray.ok());
    ASSERT_TRUE(waitFor([&] { return app->menuBar()->isTrayAvailable(); }, wait));
    EXPECT_TRUE(app->menuBar()->trayIcon()->isVisible());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "closing the window keeps the host";
    app->window()->close();
    test::pumpEvents();
    EXPECT_FALSE(app->window()->isVisible());

    tray.close();
    ASSERT_TRUE(waitFor([&] { return !app->menuBar()->isTrayAvailable(); }, wait));
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    EXPECT_TRUE(waitFor([&] { return app->window()->isVisible(); }, 3s))
        << "with no tray left, the hidden window is the only way back";
  }
}

TEST_F(TrayTest, TheIconReadsOnLightAndDarkPanels) {
  for (const char* symbol : {"link", "display.and.arrow.down"}) {
    for (int side : {16, 22, 24, 32}) {
      const QImage icon = SymbolImage::outlinedPixmap(symbol, ViewStyle::color(Tint::white), QColor(0, 0, 0, 200), side)
                              .toImage()
                              .convertToFormat(QImage::Format_ARGB32);
      ASSERT_EQ(icon.width(), side);
      for (QColor panel : {QColor(Qt::white), QColor(235, 235, 235), QColor(30, 30, 30), QColor(Qt::black)}) {
        QImage shown(side, side, QImage::Format_ARGB32);
        shown.fill(panel);
        {
          QPainter painter(&shown);
          painter.drawImage(0, 0, icon);
        }
        // Enough of the icon stands out from the panel by at least half the range.
        int contrasting = 0;
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x)
            if (std::abs(QColor(shown.pixel(x, y)).lightness() - panel.lightness()) >= 128) ++contrasting;
        EXPECT_GE(contrasting, side * side / 12) << symbol << " at " << side << " on " << panel.name().toStdString();
      }
    }
  }
  EXPECT_FALSE(app->menuBar()->trayIcon()->icon().isNull());
}

}  // namespace
}  // namespace tessary
