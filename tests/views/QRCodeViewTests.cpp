/*
 * Shows a QRCodeView on an X display, grabs its pixels and has zbarimg decode them, so the verdict
 * comes from an independent reader and not from the widget's own state. The fixture checks the
 * display and the decoder first; then a test sets a value and a size, calls render() and passes
 * the shot to decode(). Text that fits must come back byte for byte, and text that does not must
 * leave a placeholder and no readable symbol.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "Tessary/views/QRCodeView.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/PairingLinkSamples.hpp"

namespace tessary {
namespace {

class QRCodeViewOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before qtApplication(), because a QApplication that cannot connect to its display
    // ends the whole process.
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    TESSARY_REQUIRE_SERVICE(::access("/usr/bin/zbarimg", X_OK) == 0, "zbarimg (package zbar-tools)");
    test::qtApplication();
    ASSERT_TRUE(directory_.isValid());
  }

  // What the widget shows, as pixels.
  static QImage render(QRCodeView& view) {
    view.show();
    QApplication::processEvents();
    // One fixed format matters twice: QImage equality also compares formats, and RGB32 pixels read
    // back with full alpha, just as qRgb() builds them.
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  }

  // Decodes every symbol in the image with zbarimg; an empty result means none was found.
  test::CommandResult decode(const QImage& image) {
    QString path = directory_.filePath(QStringLiteral("shot-%1.png").arg(++shots_));
    EXPECT_TRUE(image.save(path, "PNG"));
    // With --raw the output is the payload alone, without a symbology prefix, followed by a
    // newline.
    return test::runCommand("zbarimg --raw -q '" + path.toStdString() + "' 2>/dev/null");
  }

  QTemporaryDir directory_;
  int shots_ = 0;
};

bool onlyBlackAndWhite(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QRgb pixel = image.pixel(x, y);
      if (pixel != qRgb(0, 0, 0) && pixel != qRgb(255, 255, 255)) return false;
    }
  return true;
}

TEST_F(QRCodeViewOnDisplay, ShowsTheLinkAsACodeAPhoneCanRead) {
  struct Case {
    const char* what;
    std::string value;
    QSize frame;
  } cases[] = {
      {"pairing link in the pairing card's frame", test::realisticPairingLink(), {260, 260}},
      {"another link, same view", test::realisticPairingLink().substr(0, 200) + "1718000700000", {260, 260}},
      {"wide frame keeps the square", test::realisticPairingLink(), {420, 260}},
      {"non-ASCII text as UTF-8", "tessary://pair?host=日本語のMac", {260, 260}},
  };
  // One view serves all cases, so a code left over from the previous value or size would fail the
  // next decode.
  QRCodeView view;
  view.setObjectName(QStringLiteral("qrCodeView"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    view.setValue(c.value);
    view.resize(c.frame);
    QImage shot = render(view);
    ASSERT_EQ(shot.size(), c.frame);
    // Scaled without smoothing: hard-edged modules, no grey.
    EXPECT_TRUE(onlyBlackAndWhite(shot));
    auto result = decode(shot);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, c.value + "\n");
  }
}

TEST_F(QRCodeViewOnDisplay, TextBeyondCapacityShowsThePlaceholder) {
  QRCodeView view;
  view.resize(QRCodeView::displaySide, QRCodeView::displaySide);
  view.setValue(test::realisticPairingLink());
  QImage code = render(view);

  // 3000 bytes exceed the 2953 that the largest symbol holds in byte mode at level L.
  view.setValue(std::string(3000, 'x'));
  QImage shot = render(view);
  EXPECT_NE(shot, code);
  auto result = decode(shot);
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.output, "");

  // The black "qrcode" symbol, fitted to the square, on white.
  QImage expected(shot.size(), QImage::Format_RGB32);
  // A new QImage has undefined contents, so it needs filling before the symbol is drawn over it.
  expected.fill(Qt::white);
  {
    QPainter painter(&expected);
    QSvgRenderer symbol(QString::fromLatin1(QRCodeView::placeholderIconPath));
    ASSERT_TRUE(symbol.isValid());
    symbol.setAspectRatioMode(Qt::KeepAspectRatio);
    symbol.render(&painter, QRectF(0, 0, shot.width(), shot.height()));
  }
  EXPECT_EQ(shot, expected);
  int dark = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) dark += qGray(shot.pixel(x, y)) < 64;
  // At least a fifth must be dark: a 260 x 260 shot would need more than 13520 such pixels.
  EXPECT_GT(dark, shot.width() * shot.height() / 5) << "the placeholder fills the frame";

  // Back to a valid link: the code returns at once (nothing cached).
  view.setValue(test::realisticPairingLink());
  EXPECT_EQ(render(view), code);
}

TEST_F(QRCodeViewOnDisplay, JapaneseTextHasAFont) {
  const QString sample = QStringLiteral("日本語の設定を開く");
  bool found = false;
  for (const QString& family : QFontDatabase::families(QFontDatabase::Japanese)) {
    QFontMetrics metrics{QFont(family)};
    bool all = true;
    // Goes by code points, not UTF-16 units; a single family has to cover the whole sample.
    for (char32_t c : sample.toUcs4()) all = all && metrics.inFontUcs4(c);
    if (all) found = true;
  }
  EXPECT_TRUE(found) << "no installed font draws Japanese (package fonts-noto-cjk)";
}

}  // namespace
}  // namespace tessary
