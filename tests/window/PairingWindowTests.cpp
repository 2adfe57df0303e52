// The pairing column of the real host window over a started model: the QR code on the
// screen, "Refresh code" and the copied code's expiry. The model listens on the fixed
// port 49220, so these run inside the test network namespace, one at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QClipboard>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>

#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/QRCodeView.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace tessary {
namespace {

class PairingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_NETNS_ACTIVE") == "1", "the test network namespace");
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    TESSARY_REQUIRE_SERVICE(::access("/usr/bin/zbarimg", X_OK) == 0, "zbarimg (package zbar-tools)");
    test::qtApplication();
    ASSERT_TRUE(folder.isValid());
    settings = std::make_shared<InMemorySettingsStore>();
    MacHostModel::Dependencies deps;
    deps.arguments = {"tessary-host"};
    deps.settings = settings;
    std::string keychainFolder = folder.filePath("keychain").toStdString();
    deps.keychain = [keychainFolder](const std::string& service) {
      return std::make_shared<FileKeychainStore>(service, keychainFolder);
    };
    deps.computerName = "Test Host";
    deps.availability.settings = settings;
    deps.availability.activities = std::make_shared<test::FakeActivities>();
    deps.availability.loginItem = std::make_shared<test::FakeLoginItem>();
    deps.availability.timer = std::make_unique<test::ManualTimer>();
    deps.registrationTimer = std::make_unique<test::ManualTimer>();
    model = std::make_unique<MacHostModel>(std::move(deps));

    MacHostRootView::Options options;
    options.arguments = std::vector<std::string>{"tessary-host"};
    options.makeExpiryTimer = [this] {
      auto timer = std::make_unique<test::ManualTimer>();
      expiryTimers.push_back(timer.get());
      return timer;
    };
    app = std::make_unique<TessaryHostApp>(*model, std::move(options));
    app->window()->move(0, 0);
    // The code shows once phones can connect: the payload and the listening listener.
    ASSERT_TRUE(test::pumpUntil(
        [this] {
          return model->pairingPayload().has_value() &&
                 model->listenerReadiness() == MacHostModel::ListenerReadiness::listening;
        },
        std::chrono::seconds(10)));
  }
  void TearDown() override {
    app.reset();
    model.reset();
    test::pumpEvents();
  }

  template <class T>
  T* find(const char* name) {
    // findChild searches the whole tree below the window and needs both the type and the object
    // name to match; a miss is recorded with the name and gives null.
    T* widget = app->window()->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  // Reads the QR card's rectangle off the screen, as a phone's camera would, until it
  // decodes to `expected` (the screen may lag a frame behind).
  std::string scanUntil(const std::string& expected) {
    auto* card = find<QWidget>("qrCard");
    std::string last;
    // At most 40 tries with a 100 ms wait after each miss, so about four seconds plus the time for
    // grabbing and decoding. After the last try the text decoded last is returned, so the caller's
    // EXPECT_EQ shows what was read instead.
    for (int attempt = 0; attempt < 40; ++attempt) {
      test::pumpEvents();
      QPoint origin = card->mapToGlobal(QPoint(0, 0));
      QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, origin.x(), origin.y(), card->width(), card->height());
      // The counter runs on across calls, so each grab has its own file and an old picture is not
      // decoded again.
      QString path = folder.filePath(QStringLiteral("qr-%1.png").arg(++shots));
      if (shot.save(path, "PNG")) {
        // With --raw the output has no symbol type in front, just the content and a line end,
        // which is stripped before comparing.
        auto result = test::runCommand("zbarimg --raw -q '" + path.toStdString() + "' 2>/dev/null");
        last = result.output;
        while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
        if (result.status == 0 && last == expected) return last;
      }
      // The condition never holds, so this is a 100 ms wait that keeps handling events; a plain
      // sleep would keep the window from repainting.
      test::pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    return last;
  }

  // Holds the keychain files and the screenshots. As the first member it is destroyed last, and
  // QTemporaryDir then deletes the folder.
  QTemporaryDir folder;
  std::shared_ptr<InMemorySettingsStore> settings;
  std::unique_ptr<MacHostModel> model;
  std::unique_ptr<TessaryHostApp> app;
  std::vector<test::ManualTimer*> expiryTimers;
  int shots = 0;
};

TEST_F(PairingWindowTest, QRCodeOnScreenCarriesTheCurrentLinkAndFollowsRefresh) {
  auto* code = find<QRCodeView>("pairingQRCode");
  EXPECT_EQ(code->size(), QSize(QRCodeView::displaySide, QRCodeView::displaySide));
  const std::string first = model->pairingPayload()->pairingURL();
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  ASSERT_EQ(first.rfind("tessary://pair?payload=", 0), 0u);
  EXPECT_EQ(scanUntil(first), first);

  find<QPushButton>("refreshCode")->click();
  const std::string second = model->pairingPayload()->pairingURL();
  // Must stop here if the links are equal: the second scan would then pass on the old picture.
  ASSERT_NE(second, first);
  EXPECT_EQ(scanUntil(second), second);
}

TEST_F(PairingWindowTest, CopiedCodeIsClearedAfterItsTimeOnlyWhileStillOnTheClipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto* copy = find<QPushButton>("copyPairingCode");
  ASSERT_TRUE(copy->isVisible());
  EXPECT_EQ(copy->text(), "Copy pairing code");
  const QString code = QString::fromStdString(model->pairingPayload()->compactCode());
  ASSERT_TRUE(code.startsWith("KWX1"));

  // Untouched: cleared when its time is up.
  copy->click();
  EXPECT_EQ(clipboard->text(), code);
  EXPECT_EQ(copy->text(), "Copied");
  ASSERT_EQ(expiryTimers.size(), 1u);
  EXPECT_EQ(expiryTimers[0]->pending, std::chrono::nanoseconds(std::chrono::seconds(60)));
  ASSERT_TRUE(expiryTimers[0]->fire());
  EXPECT_TRUE(clipboard->text().isEmpty());
  EXPECT_EQ(copy->text(), "Copy pairing code");

  // Something else copied meanwhile stays.
  copy->click();
  clipboard->setText("my own text");
  // Each copy makes a timer of its own instead of restarting the last one, so this copy has entry
  // 1.
  ASSERT_EQ(expiryTimers.size(), 2u);
  ASSERT_TRUE(expiryTimers[1]->fire());
  EXPECT_EQ(clipboard->text(), "my own text");
  EXPECT_EQ(copy->text(), "Copy pairing code");

  // Copy, "Refresh code", copy again: two expiries; the first leaves the newer code alone
  // but resets the button, the second clears it.
  copy->click();
  find<QPushButton>("refreshCode")->click();
  const QString refreshed = QString::fromStdString(model->pairingPayload()->compactCode());
  ASSERT_NE(refreshed, code);
  // Refreshing leaves the clipboard alone; it still holds the code copied before.
  EXPECT_EQ(clipboard->text(), code);
  copy->click();
  EXPECT_EQ(clipboard->text(), refreshed);
  // One timer from the first part, one from the second and two from this one; entries 2 and 3
  // belong to the two copies just made.
  ASSERT_EQ(expiryTimers.size(), 4u);
  ASSERT_TRUE(expiryTimers[2]->fire());
  EXPECT_EQ(clipboard->text(), refreshed);  // not the code that expiry copied
  EXPECT_EQ(copy->text(), "Copy pairing code");
  ASSERT_TRUE(expiryTimers[3]->fire());
  EXPECT_TRUE(clipboard->text().isEmpty());
}

}  // namespace
}  // namespace tessary
