/*
 * Builds the card's widgets once in the constructor and afterwards updates them from the
 * controller's current values. Clicks go to the controller as choose, start, stop or respond; its
 * change signals, edits of the task and a new language setting lead back to refresh(), which
 * rereads everything and rewrites texts, symbols and visibility. CodexAgentPanelContent decides
 * how a value is presented, and MainBundle turns the English keys into the interface language.
 * refresh() uses the widgets without null checks, so it may run only once the constructor has made
 * them.
 */
#include "Tessary/agent/CodexAgentPanel.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessary/agent/CodexAgentPanelContent.hpp"
#include "Tessary/agent/CodexAppServerController.hpp"
#include "Tessary/views/BoundedTextLabel.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/RootViewContent.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/ViewStyle.hpp"

namespace tessary {

namespace {

// These English texts double as lookup keys: refresh() passes them to MainBundle, so a changed
// wording here has to be changed in the translations too.
constexpr const char* kTitle = "Codex Agent Controller";
constexpr const char* kNoProject = "No project selected";
constexpr const char* kChooseProject = "Choose Project";
constexpr const char* kTaskCaption = "Task for Codex";
constexpr const char* kPlaceholder = "Example: Run the tests and fix the failing test.";
constexpr const char* kApprovalRequired = "Approval required";
constexpr const char* kAllowOnce = "Allow once";
constexpr const char* kDeny = "Deny";
constexpr const char* kStart = "Start Codex";
constexpr const char* kStop = "Stop";
// MainBundle::format puts the shortened thread id in place of %@.
constexpr const char* kSession = "Session %@…";
constexpr const char* kInformation =
    "Tessary starts Codex locally through its official app-server protocol. No Codex port is opened, and Tessary "
    "never logs prompts, command output, tokens, or credentials.";

// A string_view need not end in a null byte, so the length is passed along with the pointer.
QString fromUTF8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Draws the pixmap again only when symbol or tint differs from what the label's two properties
// remember, because refresh() runs after each edit of the task. The side is not compared, so a
// label has to be used with one side throughout.
void setSymbol(QLabel* label, std::string_view symbol, Tint tint, int side) {
  if (label->property("symbol").toString() == fromUTF8(symbol) && label->property("tint").toInt() == int(tint)) return;
  label->setPixmap(SymbolImage::pixmap(symbol, ViewStyle::color(tint), side, label->devicePixelRatioF()));
  label->setProperty("symbol", fromUTF8(symbol));
  label->setProperty("tint", static_cast<int>(tint));
}

// For text labels. On a symbol label this would record the new tint without drawing it, and the
// next setSymbol() would find the property equal and skip the redraw.
void tint(QLabel* label, Tint tint) {
  ViewStyle::setTint(label, tint);
  label->setProperty("tint", static_cast<int>(tint));
}

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// Takes the family from the system's fixed font and the size from the given style.
// QFont::pixelSize() is -1 for a font sized in points, and then 11 pixels are used.
QFont monospaced(TextStyle style) {
  QFont font = ViewStyle::font(style);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(font.pixelSize() > 0 ? font.pixelSize() : 11);
  return fixed;
}

// A one-line label that keeps the beginning and the end of a long text (a path). A
// sentence in its place wraps instead, so no word of it is cut.
class MiddleElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The full text is kept apart from text(), which may hold the shortened form, so that a wider
  // label can show more of it again. The tooltip carries the whole path while it is elided; a
  // wrapped sentence needs none.
  void setFullText(const QString& text, bool wraps = false) {
    // An empty text is not skipped: a new label already has an empty full_, and its first call
    // must still set the property and the wrapping.
    if (full_ == text && wraps == wordWrap() && !text.isEmpty()) return;
    full_ = text;
    setWordWrap(wraps);
    setProperty("fullText", text);
    setToolTip(wraps ? QString() : text);
    elide();
    // Wrapping changes the minimum height, so the layout has to ask for it again.
    updateGeometry();
  }

 protected:
  // The cut depends on the width, so each resize works it out anew from full_.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }
  // A minimum width of 0 lets the row squeeze the label below the length of its path. When
  // wrapping, the height follows from the current width, taken as at least 1 for a label that has
  // no width yet.
  QSize minimumSizeHint() const override {
    return QSize(0, wordWrap() ? heightForWidth(std::max(1, width())) : QLabel::minimumSizeHint().height());
  }

 private:
  void elide() {
    QString shown =
        wordWrap() ? full_ : fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
    // setText() can start a new layout pass and with it another resize; leaving an equal text
    // alone ends that circle.
    if (text() != shown) setText(shown);
  }
  QString full_;
};

// The approval card: orange fill under a thin orange outline.
class OutlinedPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = ViewStyle::color(Tint::orange);
    fill.setAlphaF(0.12f);
    QColor line = ViewStyle::color(Tint::orange);
    line.setAlphaF(0.45f);
    QPainterPath path;
    // The half-pixel inset keeps the outline inside the widget: at a width of 200 the path runs
    // from 0.5 to 199.5, and the 1-wide pen covers 0 to 1 and 199 to 200 instead of being clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, fill);
    painter.setPen(QPen(line, 1));
    painter.drawPath(path);
  }
};

// The button comes without a text; refresh() sets it in the current language. If both flags are
// given, the prominent style wins. The parent owns the button.
QPushButton* button(QWidget* parent, const char* objectName, bool prominent, bool destructive) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(objectName));
  b->setProperty("prominent", prominent);
  b->setProperty("destructive", destructive);
  if (prominent)
    b->setStyleSheet(QStringLiteral("QPushButton { background: rgb(10,132,255); color: white; border-radius: 6px; "
                                    "padding: 4px 12px; } QPushButton:disabled { background: rgba(10,132,255,90); "
                                    "color: rgba(255,255,255,120); }"));
  else if (destructive)
    b->setStyleSheet(QStringLiteral("QPushButton { color: rgb(255,69,58); padding: 4px 12px; }"));
  return b;
}

}  // namespace

// Qt's parent links own the widgets, so the members are plain pointers. The base class draws the
// rounded card behind them.
CodexAgentPanel::CodexAgentPanel(CodexAppServerController& controller, SettingsStore& settings, QWidget* parent)
    : RoundedPanel(parent, ViewStyle::cardFill(), 16), controller_(controller), settings_(settings) {
  setObjectName(QStringLiteral("codexAgentPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(0);

  // The label: always shown; a click anywhere on it opens or closes the card.
  header_ = new CardButton(this, QColor(0, 0, 0, 0));
  header_->setObjectName(QStringLiteral("codexAgentHeader"));
  {
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    toggle_ = new QToolButton(header_);
    toggle_->setObjectName(QStringLiteral("codexAgentToggle"));
    toggle_->setAutoRaise(true);
    toggle_->setArrowType(Qt::RightArrow);
    headerSymbol_ = new QLabel(header_);
    headerSymbol_->setObjectName(QStringLiteral("codexAgentSymbol"));
    headerSymbol_->setFixedSize(22, 22);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    headerTitle_ = ViewStyle::label(header_, "codexAgentTitle", TextStyle::headline);
    headerPhase_ = ViewStyle::label(header_, "codexAgentPhase", TextStyle::caption);
    texts->addWidget(headerTitle_);
    texts->addWidget(headerPhase_);
    row->addWidget(toggle_);
    row->addWidget(headerSymbol_);
    row->addLayout(texts, 1);
  }
  connect(header_, &CardButton::clicked, this, [this] { setExpanded(!expanded_); });
  // A tool button takes its own mouse clicks, so the arrow needs a connection besides the
  // header's. Both go through setExpanded(), which keeps arrow, content and flag in step.
  connect(toggle_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
  column->addWidget(header_);

  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("codexAgentContent"));
  // This has to agree with the initial expanded_ = false and the right arrow, since
  // setExpanded(false) returns early and would not hide the content.
  content_->setVisible(false);
  auto* body = new QVBoxLayout(content_);
  body->setContentsMargins(0, 14, 0, 0);
  body->setSpacing(14);
  column->addWidget(content_);

  // Status header.
  {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    statusSymbol_ = new QLabel(content_);
    statusSymbol_->setObjectName(QStringLiteral("codexStatusSymbol"));
    statusSymbol_->setFixedSize(15, 15);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    statusTitle_ = ViewStyle::label(content_, "codexStatusTitle", TextStyle::callout, Tint::primary, true, QFont::DemiBold);
    statusDetail_ = ViewStyle::label(content_, "codexStatusDetail", TextStyle::caption, Tint::secondary, true);
    notificationLabel_ = ViewStyle::label(content_, "codexNotificationStatus", TextStyle::caption, Tint::secondary, true);
    texts->addWidget(statusTitle_);
    texts->addWidget(statusDetail_);
    texts->addWidget(notificationLabel_);
    row->addWidget(statusSymbol_, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    body->addLayout(row);
  }

  // Project row.
  {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* folder = new QLabel(content_);
    folder->setObjectName(QStringLiteral("codexProjectSymbol"));
    setSymbol(folder, "folder", Tint::blue, 15);
    auto* path = new MiddleElidedLabel(content_);
    path->setObjectName(QStringLiteral("codexProjectPath"));
    // A folder name may contain characters that look like markup; plain text shows them as they
    // are.
    path->setTextFormat(Qt::PlainText);
    path->setFont(monospaced(TextStyle::caption));
    // With Ignored, the length of the path does not count as a wanted width, so a long path cannot
    // widen the card. The label gets the space left by its stretch of 1.
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    projectPath_ = path;
    chooseButton_ = button(content_, "chooseProjectButton", false, false);
    connect(chooseButton_, &QPushButton::clicked, this, &CodexAgentPanel::chooseProject);
    row->addWidget(folder);
    row->addWidget(projectPath_, 1);
    row->addWidget(chooseButton_);
    body->addLayout(row);
  }

  taskCaption_ = ViewStyle::label(content_, "codexTaskCaption", TextStyle::caption, Tint::secondary, false, QFont::DemiBold);
  body->addWidget(taskCaption_);

  taskEditor_ = new QPlainTextEdit(content_);
  taskEditor_->setObjectName(QStringLiteral("codexTaskEditor"));
  taskEditor_->setFont(ViewStyle::font(TextStyle::body));
  taskEditor_->setMinimumHeight(68);
  taskEditor_->setMaximumHeight(100);
  taskEditor_->setFrameShape(QFrame::NoFrame);
  taskEditor_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: rgba(0,0,0,56); border-radius: 10px; padding: 8px; }"));
  // Start depends on the typed text, so each edit refreshes the panel. The constructor must put no
  // text into the editor, because refresh() also uses the widgets created further down.
  connect(taskEditor_, &QPlainTextEdit::textChanged, this, &CodexAgentPanel::refresh);
  body->addWidget(taskEditor_);

  // Approval card.
  approvalCard_ = new OutlinedPanel(content_);
  approvalCard_->setObjectName(QStringLiteral("codexApprovalCard"));
  {
    auto* card = new QVBoxLayout(approvalCard_);
    card->setContentsMargins(12, 12, 12, 12);
    card->setSpacing(10);
    auto* top = new QHBoxLayout;
    auto* shield = new QLabel(approvalCard_);
    shield->setObjectName(QStringLiteral("codexApprovalSymbol"));
    setSymbol(shield, "exclamationmark.shield.fill", Tint::orange, 15);
    approvalHeading_ = ViewStyle::label(approvalCard_, "codexApprovalHeading", TextStyle::headline);
    approvalRisk_ = ViewStyle::label(approvalCard_, "codexApprovalRisk", TextStyle::caption, Tint::secondary, false, QFont::Bold);
    top->addWidget(shield);
    top->addWidget(approvalHeading_);
    top->addStretch(1);
    top->addWidget(approvalRisk_);
    card->addLayout(top);
    // The agent's texts may be one long word or megabytes long: they wrap inside the
    // card and only a bounded part of them is laid out.
    approvalSummary_ = new BoundedTextLabel(approvalCard_, "codexApprovalSummary", 0, false);
    approvalSummary_->setFont(ViewStyle::font(TextStyle::callout));
    ViewStyle::setTint(approvalSummary_, Tint::primary);
    card->addWidget(approvalSummary_);
    approvalCommand_ = new BoundedTextLabel(approvalCard_, "codexApprovalCommand", 4, true);
    approvalCommand_->setFont(monospaced(TextStyle::caption));
    ViewStyle::setTint(approvalCommand_, Tint::primary);
    card->addWidget(approvalCommand_);
    auto* buttons = new QHBoxLayout;
    allowButton_ = button(approvalCard_, "allowOnceButton", true, false);
    denyButton_ = button(approvalCard_, "denyButton", false, true);
    // The buttons do not hide the card themselves. The controller clears the request after a
    // successful reply, and its signal makes refresh() hide the card or show the next request.
    connect(allowButton_, &QPushButton::clicked, this, [this] { controller_.respond(true); });
    connect(denyButton_, &QPushButton::clicked, this, [this] { controller_.respond(false); });
    buttons->addWidget(allowButton_);
    buttons->addWidget(denyButton_);
    buttons->addStretch(1);
    card->addLayout(buttons);
  }
  body->addWidget(approvalCard_);

  // Start row.
  {
    auto* row = new QHBoxLayout;
    startButton_ = button(content_, "startCodexButton", true, false);
    stopButton_ = button(content_, "stopCodexButton", false, true);
    connect(startButton_, &QPushButton::clicked, this, &CodexAgentPanel::startCodex);
    connect(stopButton_, &QPushButton::clicked, this, &CodexAgentPanel::stopCodex);
    sessionLabel_ = ViewStyle::label(content_, "codexSessionLabel", TextStyle::caption2, Tint::secondary);
    sessionLabel_->setFont(monospaced(TextStyle::caption2));
    row->addWidget(startButton_);
    row->addWidget(stopButton_);
    row->addStretch(1);
    row->addWidget(sessionLabel_);
    body->addLayout(row);
  }

  information_ = ViewStyle::label(content_, "codexInformation", TextStyle::caption2, Tint::secondary, true);
  body->addWidget(information_);

  using C = CodexAppServerController;
  // The signals carry no values that refresh() needs; it reads the controller afresh, so one slot
  // serves them all and several signals in a row merely repeat the same update.
  for (auto signal : {&C::phaseChanged, &C::detailChanged, &C::threadIDChanged, &C::pendingApprovalChanged,
                      &C::projectPathChanged, &C::processRunningChanged})
    connect(&controller_, signal, this, &CodexAgentPanel::refresh);

  // The queued call can run after the panel is gone. The QPointer turns null when the panel is
  // destroyed and is tested on the main thread, where the widgets live.
  QPointer<CodexAgentPanel> weak(this);
  languageObservation_ = settings_.observe(AppLanguage::storageKey, [weak] {
    // A change made off the main thread is shown from the main thread.
    QMetaObject::invokeMethod(
        qApp, [weak] {
          if (weak) weak->refresh();
        },
        Qt::QueuedConnection);
  });
  // The first call fills in texts, symbols and button states, which were left unset above.
  refresh();
}

CodexAgentPanel::~CodexAgentPanel() = default;

// "Codex could not start: Permission denied" is split after its first 23 characters: that prefix
// is looked up as a key, and the system's message is appended as it came. Without the split the
// whole text would be looked up, and no table can list each possible ending.
QString CodexAgentPanel::localizedStatus(AppLanguage language, const std::string& text) {
  for (std::string_view prefix : {std::string_view("Cloud error "), std::string_view("Codex could not start: ")}) {
    // A text that is just the prefix has nothing to append and goes to the plain lookup below.
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0)
      return MainBundle::localized(language, prefix) + QString::fromStdString(text.substr(prefix.size()));
  }
  return MainBundle::localized(language, text);
}

// The setting is read at each call and not cached, so a refresh() after a language change already
// sees the new value.
AppLanguage CodexAgentPanel::language() const {
  return RootViewContent::interfaceLanguage(
      RootViewContent::languageCode(settings_.stringValue(AppLanguage::storageKey), AppLanguage::defaultLanguageCode()));
}

// expandedChanged is emitted only for a real change and after the widgets are updated, so a
// listener that sets the same value again causes no loop.
void CodexAgentPanel::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  toggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  content_->setVisible(expanded);
  emit expandedChanged(expanded);
}

QString CodexAgentPanel::prompt() const { return taskEditor_->toPlainText(); }

// An empty key removes the notice: refresh() then clears and hides its label.
void CodexAgentPanel::setNotificationStatus(const std::string& key) {
  if (notificationStatus_ == key) return;
  notificationStatus_ = key;
  refresh();
}

// The top-level window becomes the dialog's parent. The chosen folder comes back through
// projectPathChanged, not as a result here.
void CodexAgentPanel::chooseProject() { controller_.chooseProjectFolder(window()); }

// Public and callable without the button, so the condition that enables the button is checked
// again here.
void CodexAgentPanel::startCodex() {
  // The text is copied before start(), whose signals run refresh() while the start is still under
  // way.
  const std::string typed = prompt().toStdString();
  if (!CodexAgentPanelContent::startEnabled(controller_.canStart(), typed)) return;
  // start() returns nothing; its outcome is read below from the phase and the process.
  controller_.start(typed);
  // Only a start that really began takes the task; a refused one leaves it to be fixed.
  if (CodexAgentPanelContent::startBegan(controller_.phase(), controller_.hasRunningProcess())) taskEditor_->clear();
  // Clearing a non-empty editor refreshes through textChanged already; this call covers the
  // refused start, where the text stays.
  refresh();
}

// With true, the controller also moves the phase to idle, or to unavailable if the executable is
// gone.
void CodexAgentPanel::stopCodex() { controller_.stop(true); }

// Can be called at any moment and as often as needed, as it derives the whole display from current
// values. It must not change the editor's text, since textChanged would call it again.
void CodexAgentPanel::refresh() {
  const AppLanguage lang = language();
  auto text = [lang](std::string_view key) { return MainBundle::localized(lang, key); };
  const auto phase = CodexAgentPanelContent::phase(controller_.phase());

  setSymbol(headerSymbol_, phase.symbol, phase.tint, 22);
  setTextIfChanged(headerTitle_, text(kTitle));
  setTextIfChanged(headerPhase_, text(phase.title));
  tint(headerPhase_, phase.tint);
  toggle_->setAccessibleName(text(kTitle));

  setSymbol(statusSymbol_, phase.symbol, phase.tint, 15);
  setTextIfChanged(statusTitle_, text(phase.title));
  setTextIfChanged(statusDetail_, localizedStatus(lang, controller_.detail()));
  setTextIfChanged(notificationLabel_, notificationStatus_.empty() ? QString() : localizedStatus(lang, notificationStatus_));
  notificationLabel_->setVisible(!notificationStatus_.empty());

  // The cast is unchecked and holds because the constructor stores a MiddleElidedLabel here; the
  // member is a plain QLabel pointer because that class exists only in this source file.
  auto* path = static_cast<MiddleElidedLabel*>(projectPath_);
  if (controller_.projectPath().empty()) {
    // The notice is a sentence and wraps; a real path below stays on one line and is elided in the
    // middle.
    path->setFullText(text(kNoProject), true);
    tint(projectPath_, Tint::secondary);
  } else {
    path->setFullText(QString::fromStdString(controller_.projectPath()));
    tint(projectPath_, Tint::primary);
  }
  chooseButton_->setText(text(kChooseProject));
  setTextIfChanged(taskCaption_, text(kTaskCaption));
  if (taskEditor_->placeholderText() != text(kPlaceholder)) taskEditor_->setPlaceholderText(text(kPlaceholder));

  const auto& approval = controller_.pendingApproval();
  // Without a request the card is hidden and keeps its old texts, which are rewritten before the
  // next request is shown to the user.
  approvalCard_->setVisible(approval.has_value());
  if (approval) {
    setTextIfChanged(approvalHeading_, text(kApprovalRequired));
    const auto risk = CodexAgentPanelContent::risk(approval->risk);
    setTextIfChanged(approvalRisk_, text(risk.title));
    tint(approvalRisk_, risk.tint);
    approvalSummary_->setText(approval->summary);
    const bool showsCommand = CodexAgentPanelContent::showsCommand(*approval);
    // The command is dereferenced only when showsCommand() is true, which implies that it is
    // present.
    approvalCommand_->setText(showsCommand ? *approval->command : std::string());
    approvalCommand_->setVisible(showsCommand);
    allowButton_->setText(text(kAllowOnce));
    denyButton_->setText(text(kDeny));
  }

  startButton_->setText(text(kStart));
  // canStart() looks for the executable again, so the button reacts to an installation made while
  // the panel exists.
  startButton_->setEnabled(CodexAgentPanelContent::startEnabled(controller_.canStart(), prompt().toStdString()));
  stopButton_->setText(text(kStop));
  // Visibility follows the process and not the phase: after a completed or failed turn the
  // app-server can still be running, and the user must be able to end it.
  stopButton_->setVisible(controller_.hasRunningProcess());
  const auto& thread = controller_.threadID();
  sessionLabel_->setVisible(thread.has_value());
  if (thread)
    setTextIfChanged(sessionLabel_, MainBundle::format(lang, kSession, {CodexAgentPanelContent::shortThreadID(*thread)}));
  setTextIfChanged(information_, text(kInformation));
}

}  // namespace tessary
