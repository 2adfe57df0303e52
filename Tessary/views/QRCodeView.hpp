#pragma once

#include <QWidget>
#include <string>

namespace tessary {

// Draws a text as a QR code, scaled to fit the widget without smoothing, on white; when no code
// can be made it draws the "qrcode" placeholder symbol instead. The code is made afresh on
// every paint, so nothing is cached.
class QRCodeView : public QWidget {
  Q_OBJECT

 public:
  // The side of the square frame the pairing card gives the code, in points.
  static constexpr int displaySide = 260;
  static constexpr const char* placeholderIconPath = ":/tessary/icons/qrcode.svg";

  explicit QRCodeView(QWidget* parent = nullptr);

  // The text to encode (UTF-8).
  void setValue(std::string value);
  const std::string& value() const { return value_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string value_;
};

}  // namespace tessary
