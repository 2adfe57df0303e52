/*
 * Shows the away mode state held by a controller and passes the user's choices back to it. Clicks
 * change the controller, not the widgets: its change signals lead to refresh(), which works out
 * the texts, symbols and visible buttons anew. A timer updates just the countdown in between.
 * Turning the mode on first goes through a safety notice until that has been acknowledged, and
 * controller errors appear in an alert that clears the error when closed. The language and the
 * permission state come in through setters.
 */
#include "Tessary/views/OutsideReadyCard.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessary/views/AwayModeCardContent.hpp"
#include "Tessary/views/FlowLayout.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/SymbolLabel.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

namespace {

QString fromUTF8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

// The controller is held by reference and must outlive the card, as must the clock that options
// points to.
OutsideReadyCard::OutsideReadyCard(MacAvailabilityController& controller, Options options, QWidget* parent)
    : RoundedPanel(parent, ViewStyle::cardFill(), 16), controller_(controller), options_(std::move(options)) {
  setObjectName(QStringLiteral("awayModeCard"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  headerSymbol_ = new QLabel(this);
  headerSymbol_->setObjectName(QStringLiteral("awayModeSymbol"));
  headerSymbol_->setFixedSize(22, 22);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = ViewStyle::label(this, "awayModeTitle", TextStyle::headline, Tint::primary, true);
  subtitle_ = ViewStyle::label(this, "awayModeSubtitle", TextStyle::caption, Tint::secondary, true);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  turnOff_ = new QPushButton(this);
  turnOff_->setObjectName(QStringLiteral("awayModeTurnOff"));
  ViewStyle::setTint(turnOff_, Tint::orange);
  enable_ = new QPushButton(this);
  enable_->setObjectName(QStringLiteral("awayModeEnable"));
  enable_->setDefault(false);
  enable_->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                        " border-radius: 6px; padding: 5px 14px; font-weight: 600; }")
                             .arg(ViewStyle::color(Tint::blue).name()));
  header->addWidget(headerSymbol_, 0, Qt::AlignVCenter);
  header->addLayout(titles, 1);
  header->addWidget(turnOff_);
  header->addWidget(enable_);
  column->addLayout(header);

  // The rows below wrap when the card is narrow.
  auto* durationRow = new FlowLayout(nullptr, 12, 6);
  endsLabel_ = ViewStyle::label(this, "awayModeEndsLabel", TextStyle::caption, Tint::secondary);
  duration_ = new QComboBox(this);
  duration_->setObjectName(QStringLiteral("awayModeDuration"));
  // Items start without text and carry the duration as data. refresh() writes the labels in the
  // current language, and the code identifies an entry by its data, not by its position.
  for (auto value : allAwayModeDurations) duration_->addItem(QString(), static_cast<int>(value));
  countdown_ = ViewStyle::label(this, "awayModeCountdown", TextStyle::caption, Tint::blue, false, QFont::DemiBold);
  durationRow->addWidget(endsLabel_);
  durationRow->addWidget(duration_);
  durationRow->addWidget(countdown_);
  column->addLayout(durationRow);

  auto* readinessRow = new FlowLayout(nullptr, 16, 6);
  const char* names[] = {"awayModeReadyPermissions", "awayModeReadyAwayMode", "awayModeReadyLoginItem"};
  // The names array is indexed by the same i as conditions and labels in refresh(), so the three
  // must keep the same order and be at least as long as readiness_.
  for (std::size_t i = 0; i < readiness_.size(); ++i) {
    readiness_[i] = new SymbolLabel(this, names[i], TextStyle::caption);
    readinessRow->addWidget(readiness_[i]);
  }
  readinessRow->addStretch();
  approveLoginItem_ = new QPushButton(this);
  approveLoginItem_->setObjectName(QStringLiteral("awayModeApproveLoginItem"));
  approveLoginItem_->setFont(ViewStyle::font(TextStyle::caption));
  readinessRow->addWidget(approveLoginItem_);
  column->addLayout(readinessRow);

  footnote_ = ViewStyle::label(this, "awayModeFootnote", TextStyle::caption2, Tint::secondary, true);
  column->addWidget(footnote_);

  // Turning off leaves the login item alone; the card switches that on together with away mode but
  // makes no call to switch it off.
  connect(turnOff_, &QPushButton::clicked, this, [this] { controller_.setStayAvailable(false); });
  connect(enable_, &QPushButton::clicked, this, &OutsideReadyCard::enable);
  // activated is sent when the user picks an entry, not when refresh() calls setCurrentIndex().
  // The flag also holds back a pick that would arrive during relabelling, and a negative index
  // stands for no entry.
  connect(duration_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (updatingDurations_ || index < 0) return;
    controller_.selectDuration(static_cast<AwayModeDuration>(duration_->itemData(index).toInt()));
  });
  connect(approveLoginItem_, &QPushButton::clicked, this, [this] {
    if (options_.openLoginItemsSettings) options_.openLoginItemsSettings();
  });

  // The list compiles because these signals share one type. A signal with other parameters needs
  // its own connect().
  for (auto signal : {&MacAvailabilityController::stayAvailableEnabledChanged,
                      &MacAvailabilityController::loginItemStateChanged, &MacAvailabilityController::awayModeEndsAtChanged,
                      &MacAvailabilityController::selectedDurationChanged,
                      &MacAvailabilityController::hasAcknowledgedSafetyNoticeChanged,
                      &MacAvailabilityController::isHoldingOffSleepChanged})
    connect(&controller_, signal, this, &OutsideReadyCard::refresh);
  connect(&controller_, &MacAvailabilityController::lastErrorChanged, this, &OutsideReadyCard::showControllerError);

  // The timer is both a member and a child of the card. Members are destroyed before the QObject
  // base deletes its children, and the timer leaves the child list as it goes, so it is destroyed
  // once.
  countdownTimer_.setObjectName(QStringLiteral("awayModeCountdownTimer"));
  countdownTimer_.setParent(this);
  countdownTimer_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(countdownInterval));
  connect(&countdownTimer_, &QTimer::timeout, this, &OutsideReadyCard::refreshCountdown);
  countdownTimer_.start();

  // Signals sent before the connections above were made are missed, so the state and a pending
  // error are picked up by hand once.
  refresh();
  showControllerError();
}

// An unchanged value returns early, so the caller can pass the state on as often as it likes
// without a full refresh.
void OutsideReadyCard::setPermissionsReady(bool ready) {
  if (ready == permissionsReady_) return;
  permissionsReady_ = ready;
  refresh();
}

void OutsideReadyCard::setLanguage(AppLanguage language) {
  if (language == language_) return;
  language_ = language;
  refresh();
}

// Takes its whole input from the controller, permissionsReady_ and language_, so it can run at any
// time and in response to any of the signals.
void OutsideReadyCard::refresh() {
  auto looked = [this](std::string_view key) { return MainBundle::localized(language_, key); };
  const bool on = controller_.stayAvailableEnabled();
  const bool holding = controller_.isHoldingOffSleep();
  auto symbol = AwayModeCardContent::headerSymbol(permissionsReady_, controller_.isReadyForAway(), holding);
  const QString symbolName = QString::fromUtf8(symbol.name.data(), qsizetype(symbol.name.size()));
  // The two properties record what is drawn, so the pixmap is made again just when the symbol or
  // tint differs. On the first call they are not set yet, which leads to the first drawing.
  if (headerSymbol_->property("symbol").toString() != symbolName ||
      headerSymbol_->property("tint").toInt() != static_cast<int>(symbol.tint)) {
    headerSymbol_->setPixmap(SymbolImage::pixmap(symbol.name, ViewStyle::color(symbol.tint), 22, devicePixelRatioF()));
    headerSymbol_->setProperty("symbol", symbolName);
    headerSymbol_->setProperty("tint", static_cast<int>(symbol.tint));
  }
  title_->setText(looked(AwayModeCardContent::title(on)));
  subtitle_->setText(looked(AwayModeCardContent::subtitle(on, holding)));
  turnOff_->setText(looked(text::turnOff));
  // Exactly one of the two buttons is meant to show at a time: Turn Off while the mode is on,
  // Enable while it is off.
  turnOff_->setVisible(on);
  enable_->setText(looked(text::enable));
  enable_->setVisible(!on);

  endsLabel_->setText(looked(text::ends));
  duration_->setToolTip(looked(text::ends));
  // Raised around the relabelling and selection so that the handler of duration_ does not take
  // them for a user's choice.
  updatingDurations_ = true;
  for (int i = 0; i < duration_->count(); ++i)
    duration_->setItemText(
        i, looked(AwayModeCardContent::durationLabel(static_cast<AwayModeDuration>(duration_->itemData(i).toInt()))));
  // findData() gives -1 when no entry carries the selected duration, and the box then shows no
  // selection.
  duration_->setCurrentIndex(duration_->findData(static_cast<int>(controller_.selectedDuration())));
  updatingDurations_ = false;
  refreshCountdown();

  // Being switched on is not enough for the middle row: with on true and holding false it still
  // counts as not ready. The order matches labels below.
  const bool conditions[] = {permissionsReady_, on && holding,
                             controller_.loginItemState() == MacAvailabilityController::LoginItemState::enabled};
  const std::string_view labels[] = {text::permissions, text::awayMode, text::startAtLogin};
  for (std::size_t i = 0; i < readiness_.size(); ++i) {
    auto look = AwayModeCardContent::readinessSymbol(conditions[i]);
    readiness_[i]->setContent(looked(labels[i]), look.name, look.tint);
  }
  approveLoginItem_->setText(looked(text::approveLoginItem));
  approveLoginItem_->setVisible(AwayModeCardContent::showsApproveLoginItem(controller_.loginItemState()));
  footnote_->setText(looked(text::awayModeFootnote));

  // A notice that is already open gets its title and message again, so a change of language
  // reaches them.
  if (safetyNotice_) {
    safetyNotice_->setWindowTitle(looked(text::safetyNoticeTitle));
    safetyNotice_->setText(looked(text::safetyNoticeTitle));
    safetyNotice_->setInformativeText(looked(text::safetyNoticeMessage));
  }
}

// Runs on each timer tick and from refresh(). The label is hidden while the mode is off, and also
// when countdownText() returns no text for the selected duration.
void OutsideReadyCard::refreshCountdown() {
  std::optional<std::string> text;
  if (controller_.stayAvailableEnabled())
    text = AwayModeCardContent::countdownText(language_, controller_.selectedDuration(),
                                              controller_.remainingTime(options_.clock->now()));
  countdown_->setVisible(text.has_value());
  countdown_->setText(text ? fromUTF8(*text) : QString());
}

// Once the notice has been acknowledged, this turns on away mode and the login item directly.
// Before that it just opens the notice, and nothing is switched on until the user confirms.
void OutsideReadyCard::enable() {
  if (controller_.hasAcknowledgedSafetyNotice()) {
    controller_.turnOnAwayMode();
    controller_.setLoginItemEnabled(true);
    return;
  }
  // A second click while the notice is up does not open another one.
  if (safetyNotice_) return;
  auto looked = [this](std::string_view key) { return MainBundle::localized(language_, key); };
  safetyNotice_ = new QMessageBox(this);
  safetyNotice_->setObjectName(QStringLiteral("safetyNotice"));
  safetyNotice_->setTextFormat(Qt::PlainText);
  safetyNotice_->setIcon(QMessageBox::Warning);
  safetyNotice_->setWindowTitle(looked(text::safetyNoticeTitle));
  safetyNotice_->setText(looked(text::safetyNoticeTitle));
  safetyNotice_->setInformativeText(looked(text::safetyNoticeMessage));
  auto* cancel = safetyNotice_->addButton(looked(text::cancel), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("safetyNoticeCancel"));
  auto* confirm = safetyNotice_->addButton(looked(text::enableAwayMode), QMessageBox::AcceptRole);
  confirm->setObjectName(QStringLiteral("safetyNoticeConfirm"));
  safetyNotice_->setEscapeButton(cancel);
  // Cancel is both the default and the escape button, so Return and Escape each decline; turning
  // the mode on takes a deliberate choice of the other button.
  safetyNotice_->setDefaultButton(cancel);
  connect(safetyNotice_, &QMessageBox::finished, this, [this, confirm] {
    // The clicked button is read before the pointer is cleared. deleteLater() is needed because
    // the box is still sending this signal, and confirmSafetyNotice() comes last so that a
    // refresh() it sets off no longer finds the notice.
    const bool confirmed = safetyNotice_->clickedButton() == confirm;
    safetyNotice_->deleteLater();
    safetyNotice_ = nullptr;
    if (confirmed) confirmSafetyNotice();
  });
  // open() returns at once, unlike exec(); the answer arrives through the finished handler above.
  safetyNotice_->open();
}

// Makes the same two calls as the acknowledged branch of enable(), so a change to one belongs in
// the other.
void OutsideReadyCard::confirmSafetyNotice() {
  // Also stores "away-mode-safety-notice-acknowledged", so the notice stays confirmed after a restart.
  controller_.setHasAcknowledgedSafetyNotice(true);
  controller_.turnOnAwayMode();
  controller_.setLoginItemEnabled(true);
}

// Runs when the controller's error changes and once from the constructor. No error closes an open
// alert; a new error reuses the open alert with new text instead of stacking a second one.
void OutsideReadyCard::showControllerError() {
  const auto& error = controller_.lastError();
  if (!error) {
    if (errorAlert_) errorAlert_->close();
    return;
  }
  // An alert belongs to its window: raised before the window is up (a restore at
  // start-up), it waits for it.
  if (!window()->isVisible()) return;
  const QString message = fromUTF8(MainBundle::message(language_, *error));
  if (!errorAlert_) {
    errorAlert_ = new QMessageBox(this);
    errorAlert_->setObjectName(QStringLiteral("awayModeErrorAlert"));
    errorAlert_->setTextFormat(Qt::PlainText);
    errorAlert_->setIcon(QMessageBox::Warning);
    auto* ok = errorAlert_->addButton(MainBundle::localized(language_, text::ok), QMessageBox::RejectRole);
    errorAlert_->setEscapeButton(ok);
    // Closed in any way, the error is cleared.
    connect(errorAlert_, &QMessageBox::finished, this, [this] {
      errorAlert_->deleteLater();
      errorAlert_ = nullptr;
      // Clearing the error can lead back into showControllerError(). The pointer is already null
      // by then, so that call finds no alert to close and returns.
      controller_.setLastError(std::nullopt);
    });
  }
  // Set outside the block above so that an alert already on screen also takes the new message.
  errorAlert_->setWindowTitle(MainBundle::localized(language_, text::appName));
  errorAlert_->setText(message);
  errorAlert_->open();
}

}  // namespace tessary
