/*
 * Builds a modal dialog with a fixed header above a scrolling column of numbered step cards, then
 * fills it with text. The constructor creates the widgets once, without texts, and files each
 * step's widgets in steps_ under its number less one; refresh() finds them by the same index and
 * sets what depends on language or permissions. setScreenCaptureProblem() stores a reason and runs
 * refresh() again with the values last given. Size and place are settled on show, when
 * openingGeometry() fits the window to the screen's available area.
 */
#include "Tessary/views/MacSetupGuideView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <algorithm>
#include <QScreen>
#include <QVBoxLayout>

#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/RoundedPanel.hpp"
#include "Tessary/views/SetupGuideContent.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/SymbolLabel.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

namespace {

constexpr int kSymbolSide = 22;

QString objectNameFor(const char* prefix, int number) {
  return QString::fromLatin1(prefix) + QString::number(number);
}

// QColor::name() writes #RRGGBB, so a tint's alpha is not carried over. darker(130) divides the
// brightness by 1.3; without that second rule a pressed button would look the same as a resting
// one.
QString tintedButtonStyle(Tint tint) {
  QColor c = ViewStyle::color(tint);
  return QStringLiteral("QPushButton { background-color: %1; color: white; border: none; border-radius: 6px;"
                        " padding: 5px 14px; font-weight: 600; }"
                        "QPushButton:pressed { background-color: %2; }")
      .arg(c.name(), c.darker(130).name());
}

}  // namespace

// Sizes first, then centres, then clamps, so the clamps work on the final size. With an available
// area of 1366x740 at 0,0 the width is 680 and the height min(760, 740 - 40) = 700; the top can
// then only be 40, and the frame ends at 740. An invalid parentFrame centres the guide on the
// available area instead.
QRect MacSetupGuideView::openingGeometry(const QRect& available, const QRect& parentFrame) {
  const int width = std::min(preferredWidth, available.width());
  const int height = std::min(preferredHeight, std::max(1, available.height() - decorationAllowance));
  QRect frame(0, 0, width, height);
  frame.moveCenter(parentFrame.isValid() ? parentFrame.center() : available.center());
  const int top = available.top() + decorationAllowance;
  // QRect::right() and bottom() are one less than the true edge, hence the + 1. The max keeps the
  // upper bound from falling below the lower, which std::clamp does not allow: with only 30 pixels
  // of height the frame is 1 high, and 30 - 1 = 29 would lie above the top limit of 40.
  frame.moveLeft(std::clamp(frame.left(), available.left(), std::max(available.left(), available.right() + 1 - width)));
  frame.moveTop(std::clamp(frame.top(), top, std::max(top, available.bottom() + 1 - height)));
  return frame;
}

// Runs at each show, so a guide opened again after the main window moved is placed anew.
void MacSetupGuideView::showEvent(QShowEvent* event) {
  if (QScreen* shown = parentWidget() ? parentWidget()->screen() : screen()) {
    const QRect available = shown->availableGeometry();
    const QRect frame = openingGeometry(available, parentWidget() ? parentWidget()->window()->frameGeometry() : QRect());
    // A small screen lowers the minimum too, so the whole guide stays reachable.
    setMinimumSize(std::min(minimumSide, frame.width()), std::min(minimumSide, frame.height()));
    // The minimum has to come down before this call: Qt enlarges a geometry that is smaller than
    // the minimum size, so the constructor's 620 would win over a frame 560 high.
    setGeometry(frame);
  }
  QDialog::showEvent(event);
}

// Each step number must lie in 1 to 7, the slots of steps_. Steps without a permission leave their
// button null, which refresh() tests.
MacSetupGuideView::MacSetupGuideView(AppLanguage language, bool screen, bool accessibility, Actions actions,
                                     QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("setupGuide"));
  setModal(true);
  setMinimumSize(minimumSide, minimumSide);
  resize(preferredWidth, preferredHeight);
  setPalette(ViewStyle::darkPalette());

  auto* body = new QVBoxLayout(this);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);

  auto* headerRow = new QHBoxLayout;
  headerRow->setContentsMargins(24, 24, 24, 24);
  header_ = new SymbolLabel(this, "guideTitle", TextStyle::title2, QFont::Bold);
  done_ = new QPushButton(this);
  done_->setObjectName(QStringLiteral("guideDone"));
  // Buttons in a QDialog are auto-default unless told otherwise, and Return could then press one
  // while the focus is elsewhere.
  done_->setAutoDefault(false);
  // Escape reaches QDialog::reject as well: both end the guide the same way.
  connect(done_, &QPushButton::clicked, this, &QDialog::reject);
  headerRow->addWidget(header_);
  headerRow->addStretch(1);
  headerRow->addWidget(done_);
  body->addLayout(headerRow);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  ViewStyle::setTint(divider, Tint::secondary);
  body->addWidget(divider);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("guideScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);

  auto* introduction = new QVBoxLayout;
  introduction->setSpacing(8);
  introductionTitle_ = ViewStyle::label(content, "guideIntroductionTitle", TextStyle::largeTitle, Tint::primary, true,
                                        QFont::Bold);
  introductionText_ = ViewStyle::label(content, "guideIntroductionText", TextStyle::body, Tint::secondary, true);
  introduction->addWidget(introductionTitle_);
  introduction->addWidget(introductionText_);
  column->addLayout(introduction);

  for (const auto& step : SetupGuideContent::steps(screen, accessibility)) {
    auto& widgets = steps_[static_cast<std::size_t>(step.number - 1)];
    auto* card = new RoundedPanel(content, ViewStyle::cardFill(), 16);
    card->setObjectName(objectNameFor("guideStep", step.number));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    widgets.badge = new QLabel(card);
    widgets.badge->setObjectName(objectNameFor("guideStepNumber", step.number));
    widgets.badge->setTextFormat(Qt::PlainText);
    widgets.badge->setAlignment(Qt::AlignCenter);
    widgets.badge->setFixedSize(30, 30);
    widgets.badge->setFont(ViewStyle::font(TextStyle::headline));
    widgets.badge->setStyleSheet(
        QStringLiteral("background-color: %1; color: white; border-radius: 15px;").arg(ViewStyle::color(Tint::blue).name()));
    widgets.symbol = new QLabel(card);
    widgets.symbol->setObjectName(objectNameFor("guideStepSymbol", step.number));
    widgets.symbol->setFixedWidth(30);
    widgets.symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(step.permission == SetupGuideContent::Permission::none ? 4 : 5);
    // The temporary byte array lives until the end of this statement, so the name pointer is valid
    // during the call and no longer.
    widgets.title = ViewStyle::label(card, objectNameFor("guideStepTitle", step.number).toLatin1().constData(),
                                     TextStyle::headline);
    widgets.detail = ViewStyle::label(card, objectNameFor("guideStepDetail", step.number).toLatin1().constData(),
                                      TextStyle::callout, Tint::secondary, true);
    texts->addWidget(widgets.title);
    texts->addWidget(widgets.detail);
    row->addWidget(widgets.badge, 0, Qt::AlignTop);
    row->addWidget(widgets.symbol, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    if (step.permission != SetupGuideContent::Permission::none) {
      row->addSpacing(12);
      widgets.button = new QPushButton(card);
      widgets.button->setObjectName(objectNameFor("guideStepButton", step.number));
      widgets.button->setAutoDefault(false);
      const bool screenStep = step.permission == SetupGuideContent::Permission::screenRecording;
      // Never disabled: "Allowed" runs the action again.
      connect(widgets.button, &QPushButton::clicked, this, [this, screenStep] {
        // Calling an empty std::function throws, so the test below lets an action that was left
        // unset do nothing.
        const auto& action = screenStep ? actions_.openScreenRecordingSettings : actions_.openAccessibilitySettings;
        if (action) action();
      });
      row->addWidget(widgets.button, 0, Qt::AlignVCenter);
    }
    column->addWidget(card);
  }

  auto* note = new RoundedPanel(content, [] {
    QColor c = ViewStyle::color(Tint::blue);
    c.setAlphaF(0.10f);
    return c;
  }(), 16);
  auto* noteRow = new QHBoxLayout(note);
  noteRow->setContentsMargins(16, 16, 16, 16);
  discoveryNote_ = new SymbolLabel(note, "guideDiscoveryNote", TextStyle::callout);
  discoveryNote_->setWordWrap(true);
  noteRow->addWidget(discoveryNote_);
  column->addWidget(note);
  column->addStretch(1);

  scroll->setWidget(content);
  body->addWidget(scroll, 1);

  // Has to come last: refresh() dereferences the header, button and label pointers set above,
  // which have no default value.
  refresh(language, screen, accessibility);
}

// Compares the characters of the keys, not their addresses, and an equal problem costs no refresh.
// Only a view is stored, so the key's characters must stay alive as long as the guide may show
// them. Passing nullopt brings back the plain detail and the button.
void MacSetupGuideView::setScreenCaptureProblem(std::optional<std::string_view> problem) {
  if (problem == screenProblem_) return;
  screenProblem_ = problem;
  refresh(language_, screen_, accessibility_);
}

// Keeps its arguments so that setScreenCaptureProblem() can repeat the call. Widgets are only
// changed here, never created.
void MacSetupGuideView::refresh(AppLanguage language, bool screen, bool accessibility) {
  language_ = language;
  screen_ = screen;
  accessibility_ = accessibility;
  auto looked = [language](std::string_view key) { return MainBundle::localized(language, key); };
  setWindowTitle(looked(text::beginnerSetupGuide));
  header_->setContent(looked(text::beginnerSetupGuide), "sparkles", Tint::blue);
  done_->setText(looked(text::done));
  introductionTitle_->setText(looked(text::connectYourIPhoneAndMac));
  introductionText_->setText(looked(text::followTheseSteps));
  for (const auto& step : SetupGuideContent::steps(screen, accessibility)) {
    auto& widgets = steps_[static_cast<std::size_t>(step.number - 1)];
    widgets.badge->setText(MainBundle::format(language, text::stepNumberFormat, {static_cast<long long>(step.number)}));
    widgets.symbol->setPixmap(
        SymbolImage::pixmap(step.symbol, ViewStyle::color(step.tint), kSymbolSide, devicePixelRatioF()));
    // A pixmap does not tell which symbol it shows, so name and tint are kept as properties too.
    // The size is passed because a string_view need not end in a null character.
    widgets.symbol->setProperty("symbol", QString::fromUtf8(step.symbol.data(), qsizetype(step.symbol.size())));
    widgets.symbol->setProperty("tint", static_cast<int>(step.tint));
    widgets.title->setText(looked(step.title));
    const bool screenStep = step.permission == SetupGuideContent::Permission::screenRecording;
    // The stored reason counts only while the permission is missing. With screen false and a
    // reason set, the step shows the reason on a new line and no button; once screen is true the
    // reason is ignored, though still stored, and the button returns.
    const bool problem = screenStep && !screen && screenProblem_;
    widgets.detail->setText(problem ? looked(step.detail) + QStringLiteral("\n") + looked(*screenProblem_)
                                    : looked(step.detail));
    if (widgets.button) widgets.button->setVisible(!problem);
    if (widgets.button) {
      const bool granted = step.permission == SetupGuideContent::Permission::screenRecording ? screen : accessibility;
      auto look = SetupGuideContent::permissionButton(granted);
      widgets.button->setText(looked(look.title));
      widgets.button->setProperty("tint", static_cast<int>(look.tint));
      widgets.button->setStyleSheet(tintedButtonStyle(look.tint));
    }
  }
  discoveryNote_->setContent(looked(text::iCloudDiscoveryNote), "qrcode", Tint::secondary);
}

}  // namespace tessary
