// The first paint of an approval's command in the agent panel: the bounded label with a
// 1 MB command against a word-wrapped QLabel (the panel's former form) with 100 KB, both
// set, laid out at the column's width and painted once. Runs offscreen when no X display.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <cstdlib>
#include <memory>

#include "Tessary/views/BoundedTextLabel.hpp"

namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench-approval_text";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

std::string command(std::size_t bytes) { return "echo " + std::string(bytes, 'y'); }

constexpr int kColumnWidth = 360;

void BoundedLabelFirstPaint(benchmark::State& state) {
  application();
  const std::string text = command(static_cast<std::size_t>(state.range(0)));
  QImage canvas(kColumnWidth, 200, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    tessary::BoundedTextLabel label(nullptr, "command", 4, true);
    label.setText(text);
    label.resize(kColumnWidth, label.heightForWidth(kColumnWidth));
    label.render(&canvas);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BoundedLabelFirstPaint)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void WrappedQLabelFirstPaint(benchmark::State& state) {
  application();
  const QString text = QString::fromStdString(command(static_cast<std::size_t>(state.range(0))));
  QImage canvas(kColumnWidth, 200, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.setWordWrap(true);
    label.setTextInteractionFlags(Qt::TextSelectableByMouse);
    label.setText(text);
    label.resize(kColumnWidth, label.heightForWidth(kColumnWidth));
    label.render(&canvas);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(WrappedQLabelFirstPaint)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
