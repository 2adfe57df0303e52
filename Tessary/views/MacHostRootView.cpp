/*
 * Builds the host window's setup and pairing columns once, then keeps them in step with the model.
 * Most model signals lead to refresh(), which reads the state again and rewrites texts, symbols
 * and visibility; clicks go to the model or the settings, and their effect comes back as a signal
 * or a settings notification. Two things take a path of their own: the packet count, which is held
 * back by a timer, and the error alert, which waits until the window is visible. Copying the
 * pairing code starts a timer that later takes the code off the clipboard. The model must outlive
 * the view, which keeps a reference to it.
 */
#include "Tessary/views/MacHostRootView.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessary/agent/CodexAgentPanel.hpp"
#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/views/DiagnosticsContent.hpp"
#include "Tessary/views/DisclosureGroup.hpp"
#include "Tessary/views/FlowLayout.hpp"
#include "Tessary/views/MacSetupGuideView.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/OutsideReadyCard.hpp"
#include "Tessary/views/PairingCardContent.hpp"
#include "Tessary/views/QRCodeView.hpp"
#include "Tessary/views/RootViewContent.hpp"
#include "Tessary/views/RoundedPanel.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/SymbolLabel.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"

namespace tessary {

namespace {

// The length is passed along in both overloads, so a view needs no terminating zero and a zero
// byte inside the text does not end it.
QString fromUTF8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
QString fromUTF8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Only a changed symbol is drawn again: a repaint changes the screen the phone is sent.
void setSymbol(QLabel* label, std::string_view symbol, Tint tint, int side) {
  // The label's own dynamic properties remember what was drawn last, so no separate cache is
  // needed. On a new label "symbol" reads as an empty string, which differs from every real symbol
  // name, so the first call draws.
  const QString name = fromUTF8(symbol);
  if (label->property("symbol").toString() == name && label->property("tint").toInt() == static_cast<int>(tint) &&
      label->property("symbolSide").toInt() == side)
    return;
  label->setProperty("symbolSide", side);
  label->setPixmap(SymbolImage::pixmap(symbol, ViewStyle::color(tint), side, label->devicePixelRatioF()));
  label->setProperty("symbol", fromUTF8(symbol));
  label->setProperty("tint", static_cast<int>(tint));
}

// refresh() hands over its texts again after each model change; the comparison keeps a label with
// an unchanged text from being laid out and painted again.
void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

QScrollArea* scrollingColumn(QWidget* parent, const char* objectName, QWidget* content) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QString::fromLatin1(objectName));
  // The content follows the width of the viewport. As the horizontal bar is off, content that
  // cannot shrink or wrap to that width would be cut off with no way to scroll to it.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The column itself is no Tab stop: the controls in it are, and the area scrolls to
  // whichever has the focus.
  scroll->setFocusPolicy(Qt::NoFocus);
  // The scroll area takes ownership of the content here, which is why callers may create it
  // without a parent. They give it its layout before this call.
  scroll->setWidget(content);
  return scroll;
}

}  // namespace

MacHostRootView::MacHostRootView(MacHostModel& model, QWidget* parent) : MacHostRootView(model, Options{}, parent) {}

MacHostRootView::MacHostRootView(MacHostModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
  setObjectName(QStringLiteral("rootView"));
  // A caller may replace the timer and the access request, and what is left empty gets a working
  // default here. From this point on both can be called without a check. The second default
  // captures the model by reference, so it is bound to the model's lifetime just as the view is.
  if (!options_.makeExpiryTimer) options_.makeExpiryTimer = [] { return std::make_unique<BootTimeTimer>(); };
  if (!options_.requestScreenCaptureAccess)
    options_.requestScreenCaptureAccess = [&model] { return model.requestScreenCaptureAccess(); };

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);

  auto* setup = new QWidget;
  setup->setObjectName(QStringLiteral("setupSection"));
  buildSetupColumn(setup);
  columns->addWidget(scrollingColumn(this, "setupColumn", setup), 1);

  auto* connect = new QWidget;
  connect->setObjectName(QStringLiteral("connectSection"));
  buildPairingColumn(connect);
  auto* pairingScroll = scrollingColumn(this, "pairingColumn", connect);
  // This column has a fixed width and no stretch, while the setup column has stretch 1, so a wider
  // window gives all its extra width to the setup side.
  pairingScroll->setFixedWidth(pairingColumnWidth);
  // The thinner material of the pairing column: a lighter shade of the window.
  pairingScroll->setAutoFillBackground(true);
  QPalette material = pairingScroll->palette();
  material.setColor(QPalette::Window, QColor(44, 44, 48));
  pairingScroll->setPalette(material);
  // setWidget() switched the content's background filling on, so it can only be switched off after
  // scrollingColumn() has returned. If content or viewport filled themselves, they would cover the
  // colour set on the scroll area.
  connect->setAutoFillBackground(false);
  pairingScroll->viewport()->setAutoFillBackground(false);
  columns->addWidget(pairingScroll);

  using M = MacHostModel;
  // These signals share one slot that rereads the whole state, so neither their order nor which of
  // them fired matters. The loop needs all pointers in the list to have the same type; a signal
  // with other parameters has to be connected separately.
  for (auto signal : {&M::pairingPayloadChanged, &M::listenerStatusChanged, &M::pairedClientNameChanged,
                      &M::isStreamingChanged, &M::screenPermissionGrantedChanged, &M::screenCaptureProblemChanged,
                      &M::accessibilityPermissionGrantedChanged, &M::receivedInputEventCountChanged, &M::internetStatusChanged, &M::internetDetailChanged,
                      &M::internetMetricsChanged, &M::deviceDirectoryStatusChanged, &M::listenerReadinessChanged,
                      &M::advertiserProblemChanged, &M::keychainProblemChanged, &M::desktopRoadStatusChanged})
    QObject::connect(&model_, signal, this, &MacHostRootView::refresh);
  // Kept out of the list above because refresh() only updates an alert that is already open, while
  // this slot may also open or close one.
  QObject::connect(&model_, &M::lastErrorChanged, this, &MacHostRootView::refreshErrorAlert);
  // Every sent packet changes the count; shown at once it would change the screen and so
  // make the next packet. The count is shown at most once a second.
  countersTimer_.setSingleShot(true);
  countersTimer_.setInterval(countersInterval);
  QObject::connect(&countersTimer_, &QTimer::timeout, this, &MacHostRootView::refreshCounters);
  // The first packet after a pause starts the timer; those that follow find it active and do
  // nothing, and the timeout shows the count of that moment. Restarting the timer for each packet
  // would put the update off for as long as packets keep coming.
  QObject::connect(&model_, &M::sentVideoPacketCountChanged, this, [this] {
    if (!countersTimer_.isActive()) countersTimer_.start();
  });

  // The observer may run on another thread, so it does no more than post a call. The pointer is
  // tested inside the posted call, on the main thread, because the view can be deleted between the
  // change and the call's turn in the event loop.
  QPointer<MacHostRootView> weak(this);
  languageObservation_ = model_.settings().observe(AppLanguage::storageKey, [weak] {
    // A change made off the main thread is shown from the main thread.
    QMetaObject::invokeMethod(
        qApp, [weak] {
          if (!weak) return;
          weak->refresh();
          emit weak->languageChanged();
        },
        Qt::QueuedConnection);
  });

  // Signals tell only of later changes, so the present state is read once here. Both columns must
  // be built by now, because refresh() uses their widgets without checking them.
  refresh();
  refreshErrorAlert();
}

MacHostRootView::~MacHostRootView() = default;

// The code and the language derived from it are kept apart: refresh() uses the code for the label
// of the language menu and the language for looking up texts. Without a stored choice the default
// code is passed along for RootViewContent to use.
std::string MacHostRootView::languageCode() const {
  return RootViewContent::languageCode(model_.settings().stringValue(AppLanguage::storageKey),
                                       AppLanguage::defaultLanguageCode());
}

AppLanguage MacHostRootView::interfaceLanguage() const { return RootViewContent::interfaceLanguage(languageCode()); }

// Creates the widgets in the order they appear from top to bottom. Texts that depend on the
// language or the model are left empty here, since refresh() sets them at the end of the
// constructor and after each change. A new text therefore needs a line there as well, or it stays
// blank.
void MacHostRootView::buildSetupColumn(QWidget* column) {
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(36, 36, 36, 36);
  layout->setSpacing(20);

  // Header: wraps below the title when the column is narrow.
  auto* header = new FlowLayout(nullptr, 8, 4);
  appTitle_ = new SymbolLabel(column, "appTitle", TextStyle::title2, QFont::Bold);
  setupGuideButton_ = new QToolButton(column);
  setupGuideButton_->setObjectName(QStringLiteral("setupGuideButton"));
  setupGuideButton_->setAutoRaise(true);
  setupGuideButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setupGuideButton_->setIcon(SymbolImage::icon("questionmark.circle", ViewStyle::color(Tint::blue)));
  QObject::connect(setupGuideButton_, &QToolButton::clicked, this, &MacHostRootView::showSetupGuide);
  languageMenuButton_ = new QToolButton(column);
  languageMenuButton_->setObjectName(QStringLiteral("languageMenuButton"));
  languageMenuButton_->setAutoRaise(true);
  languageMenuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  languageMenuButton_->setPopupMode(QToolButton::InstantPopup);
  languageMenuButton_->setIcon(SymbolImage::icon("globe", ViewStyle::color(Tint::primary)));
  languageMenuButton_->setAccessibleName(QStringLiteral("Language / 言語"));
  auto* languageMenu = new QMenu(languageMenuButton_);
  languageMenu->setObjectName(QStringLiteral("languageMenu"));
  languageActions_ = new QActionGroup(languageMenu);
  languageActions_->setExclusive(true);
  for (AppLanguage language : AppLanguage::allCases()) {
    auto* action = languageMenu->addAction(fromUTF8(language.displayName()));
    action->setObjectName(QStringLiteral("language-") + fromUTF8(language.rawValue()));
    action->setCheckable(true);
    // The raw value is stored with the entry so that refresh() can find the one to check without a
    // table of its own.
    action->setData(fromUTF8(language.rawValue()));
    languageActions_->addAction(action);
    // A click only writes the setting. The observer installed in the constructor then refreshes
    // the window, so a language changed from elsewhere takes the same path as one chosen here.
    QObject::connect(action, &QAction::triggered, this, [this, language] {
      model_.settings().setString(AppLanguage::storageKey, std::string(language.rawValue()));
    });
  }
  languageMenuButton_->setMenu(languageMenu);
  header->addWidget(appTitle_);
  header->addStretch();
  header->addWidget(setupGuideButton_);
  header->addWidget(languageMenuButton_);
  layout->addLayout(header);

  macName_ = ViewStyle::label(column, "macName", TextStyle::largeTitle, Tint::primary, true, QFont::Bold);
  layout->addWidget(macName_);
  statusBadge_ = new SymbolLabel(column, "statusBadge", TextStyle::title3, QFont::DemiBold);
  statusBadge_->setWordWrap(true);
  layout->addWidget(statusBadge_);
  statusSentence_ = ViewStyle::label(column, "statusSentence", TextStyle::body, Tint::secondary, true);
  layout->addWidget(statusSentence_);
  // The loop goes over the addresses of the three member pointers, so the assignment through
  // `notice` fills the members themselves. The notices start hidden, and showNotice() in refresh()
  // reveals one while its problem lasts.
  for (auto [notice, name] : {std::pair{&listenerNotice_, "listenerNotice"}, std::pair{&advertiserNotice_, "advertiserNotice"},
                              std::pair{&keychainNotice_, "keychainNotice"}}) {
    *notice = new SymbolLabel(column, name, TextStyle::body);
    (*notice)->setWordWrap(true);
    (*notice)->setVisible(false);
    layout->addWidget(*notice);
  }

  // The guide link.
  QColor linkFill = ViewStyle::color(Tint::blue);
  linkFill.setAlphaF(0.12f);
  setupGuideLink_ = new CardButton(column, linkFill);
  setupGuideLink_->setObjectName(QStringLiteral("setupGuideLink"));
  {
    auto* row = new QHBoxLayout(setupGuideLink_);
    row->setContentsMargins(15, 15, 15, 15);
    row->setSpacing(14);
    auto* symbol = new QLabel(setupGuideLink_);
    // This symbol and the chevron below do not depend on any state, so they are drawn once here
    // and refresh() leaves them alone.
    setSymbol(symbol, "figure.walk.circle.fill", Tint::blue, 22);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    setupGuideLinkTitle_ = ViewStyle::label(setupGuideLink_, "setupGuideLinkTitle", TextStyle::headline, Tint::primary, true);
    setupGuideLinkCaption_ =
        ViewStyle::label(setupGuideLink_, "setupGuideLinkCaption", TextStyle::caption, Tint::secondary, true);
    texts->addWidget(setupGuideLinkTitle_);
    texts->addWidget(setupGuideLinkCaption_);
    auto* chevron = new QLabel(setupGuideLink_);
    setSymbol(chevron, "chevron.right", Tint::secondary, 11);
    row->addWidget(symbol);
    row->addLayout(texts, 1);
    row->addWidget(chevron);
  }
  QObject::connect(setupGuideLink_, &CardButton::clicked, this, &MacHostRootView::showSetupGuide);
  layout->addWidget(setupGuideLink_);

  // Builds one permission card and appends it to the column, so the order of the calls is the
  // order on screen. Object names are derived from the card's name: "accessibilityCard" gives
  // "accessibilityCardSymbol", "accessibilityCardTitle", "accessibilityCardCaption",
  // "accessibilityCardProblem" and "accessibilityCardAction". The widgets come back in a struct,
  // through which fillCard() in refresh() changes them later.
  auto makeCard = [&](const char* name) {
    PermissionCardWidgets w{};
    w.card = new CardButton(column, ViewStyle::cardFill());
    w.card->setObjectName(QString::fromLatin1(name));
    auto* row = new QHBoxLayout(w.card);
    row->setContentsMargins(15, 15, 15, 15);
    row->setSpacing(14);
    w.symbol = new QLabel(w.card);
    w.symbol->setObjectName(QString::fromLatin1(name) + QStringLiteral("Symbol"));
    // The symbol is empty until the first refresh() and changes with the permission; the fixed
    // size, equal to the side it is drawn at, keeps the texts beside it from moving.
    w.symbol->setFixedSize(22, 22);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    w.title = ViewStyle::label(w.card, "", TextStyle::headline, Tint::primary, true);
    w.title->setObjectName(QString::fromLatin1(name) + QStringLiteral("Title"));
    w.caption = ViewStyle::label(w.card, "", TextStyle::caption, Tint::secondary, true);
    w.caption->setObjectName(QString::fromLatin1(name) + QStringLiteral("Caption"));
    w.problem = ViewStyle::label(w.card, "", TextStyle::caption, Tint::orange, true);
    w.problem->setObjectName(QString::fromLatin1(name) + QStringLiteral("Problem"));
    w.problem->setVisible(false);
    texts->addWidget(w.title);
    texts->addWidget(w.caption);
    texts->addWidget(w.problem);
    w.trailing = ViewStyle::label(w.card, "", TextStyle::caption, Tint::blue, false, QFont::DemiBold);
    w.trailing->setObjectName(QString::fromLatin1(name) + QStringLiteral("Action"));
    w.chevron = new QLabel(w.card);
    setSymbol(w.chevron, "chevron.right", Tint::blue, 11);
    auto* trailing = new QHBoxLayout;
    trailing->setSpacing(5);
    trailing->addWidget(w.trailing);
    trailing->addWidget(w.chevron);
    row->addWidget(w.symbol);
    row->addLayout(texts, 1);
    row->addLayout(trailing);
    layout->addWidget(w.card);
    return w;
  };
  screenCard_ = makeCard("screenRecordingCard");
  QObject::connect(screenCard_.card, &CardButton::clicked, this, &MacHostRootView::requestScreenRecording);
  accessibilityCard_ = makeCard("accessibilityCard");
  // This request goes straight to the model. The screen card passes through
  // requestScreenRecording() because its request can be replaced in the options.
  QObject::connect(accessibilityCard_.card, &CardButton::clicked, this,
                   [this] { model_.requestAccessibilityPermission(); });

  permissionHint_ = new SymbolLabel(column, "permissionHint", TextStyle::caption);
  permissionHint_->setWordWrap(true);
  layout->addWidget(permissionHint_);
  desktopRoad_ = new SymbolLabel(column, "desktopRoad", TextStyle::caption);
  desktopRoad_->setWordWrap(true);
  layout->addWidget(desktopRoad_);

  OutsideReadyCard::Options awayOptions;
  awayOptions.clock = options_.clock;
  // The controller is dereferenced, and so is the agent's controller below, so the model must
  // already hold both when the view is built.
  awayModeCard_ = new OutsideReadyCard(*model_.availabilityController(), awayOptions, column);
  layout->addWidget(awayModeCard_);

  auto* agentPanel = new CodexAgentPanel(*model_.codexController(), model_.settings(), column);
  // The panel gets this status once now and then from its own signal, as refresh() does not touch
  // the panel. With the panel as the context object, the connection ends when the panel is
  // destroyed.
  agentPanel->setNotificationStatus(model_.agentNotificationStatus());
  QObject::connect(&model_, &MacHostModel::agentNotificationStatusChanged, agentPanel,
                   [this, agentPanel] { agentPanel->setNotificationStatus(model_.agentNotificationStatus()); });
  layout->addWidget(agentPanel);

  // Starts collapsed. refresh() fills the rows in either state, so they are current as soon as the
  // group is opened.
  diagnostics_ = new DisclosureGroup(column, "diagnostics", false);
  {
    auto* rows = new QVBoxLayout(diagnostics_->content());
    rows->setContentsMargins(0, 8, 0, 0);
    rows->setSpacing(8);
    listenerRow_ = new SymbolLabel(diagnostics_->content(), "listenerStatus", TextStyle::caption);
    internetRow_ = new SymbolLabel(diagnostics_->content(), "internetStatus", TextStyle::caption);
    internetDetail_ = ViewStyle::label(diagnostics_->content(), "internetDetail", TextStyle::caption, Tint::secondary, true);
    listenerRow_->setWordWrap(true);
    internetRow_->setWordWrap(true);
    metricsRow_ = ViewStyle::label(diagnostics_->content(), "internetMetrics", TextStyle::caption, Tint::secondary, true);
    countersRow_ = ViewStyle::label(diagnostics_->content(), "counters", TextStyle::caption, Tint::secondary, true);
    developerEndpoint_ =
        ViewStyle::label(diagnostics_->content(), "developerEndpoint", TextStyle::caption, Tint::secondary, true);
    testButton_ = new QPushButton(diagnostics_->content());
    testButton_->setObjectName(QStringLiteral("testScreenSharing"));
    QObject::connect(testButton_, &QPushButton::clicked, this, [this] {
      // Each click is its own task on the main loop; the click does not wait for it.
      QPointer<MacHostModel> model(&model_);
      // The model can be gone by the time the event loop reaches this call, hence the guarded
      // pointer instead of `this`.
      QMetaObject::invokeMethod(
          qApp, [model] {
            if (model) model->toggleTestScreenSharing();
          },
          Qt::QueuedConnection);
    });
    // The element type is spelled out because the list mixes different label classes, from which
    // no common type would be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{listenerRow_, internetRow_, internetDetail_, metricsRow_,
                                                      countersRow_, developerEndpoint_})
      rows->addWidget(w);
    rows->addWidget(testButton_, 0, Qt::AlignLeft);
  }
  layout->addWidget(diagnostics_);
  // Takes up the spare height of a tall window, so the cards stay together at the top.
  layout->addStretch(1);
}

// Builds both faces of the pairing section, the code with its copy button and the preparing
// indicator. Which of them is seen is decided in refresh(), depending on whether there is a link
// to show.
void MacHostRootView::buildPairingColumn(QWidget* column) {
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(20);

  connectTitle_ = new SymbolLabel(column, "connectTitle", TextStyle::title2, QFont::Bold);
  layout->addWidget(connectTitle_, 0, Qt::AlignHCenter);
  connectedPhone_ = new SymbolLabel(column, "connectedPhone", TextStyle::body);
  layout->addWidget(connectedPhone_, 0, Qt::AlignHCenter);

  qrDisclosure_ = new DisclosureGroup(column, "qrDisclosure", true);
  {
    auto* section = new QVBoxLayout(qrDisclosure_->content());
    section->setContentsMargins(0, 12, 0, 0);
    section->setSpacing(14);
    // White whatever the window's colours are: the code needs a light margin around it to be
    // readable by a scanner, and the window around it is dark.
    qrCard_ = new RoundedPanel(qrDisclosure_->content(), Qt::white, 22);
    qrCard_->setObjectName(QStringLiteral("qrCard"));
    auto* cardLayout = new QVBoxLayout(qrCard_);
    cardLayout->setContentsMargins(12, 12, 12, 12);
    qrCode_ = new QRCodeView(qrCard_);
    qrCode_->setObjectName(QStringLiteral("pairingQRCode"));
    qrCode_->setFixedSize(QRCodeView::displaySide, QRCodeView::displaySide);
    cardLayout->addWidget(qrCode_, 0, Qt::AlignCenter);
    section->addWidget(qrCard_, 0, Qt::AlignHCenter);
    copyButton_ = new QPushButton(qrDisclosure_->content());
    copyButton_->setObjectName(QStringLiteral("copyPairingCode"));
    QObject::connect(copyButton_, &QPushButton::clicked, this, &MacHostRootView::copyPairingCode);
    section->addWidget(copyButton_, 0, Qt::AlignHCenter);

    preparing_ = new QWidget(qrDisclosure_->content());
    preparing_->setObjectName(QStringLiteral("qrPreparing"));
    auto* preparingLayout = new QVBoxLayout(preparing_);
    auto* progress = new QProgressBar(preparing_);
    // An empty range turns the bar into a busy indicator; there is no measure of how far the
    // preparation has come.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(120);
    preparingLabel_ = ViewStyle::label(preparing_, "qrPreparingLabel", TextStyle::caption, Tint::secondary);
    preparingLayout->addWidget(progress, 0, Qt::AlignHCenter);
    preparingLayout->addWidget(preparingLabel_, 0, Qt::AlignHCenter);
    section->addWidget(preparing_);

    pairingInstructions_ =
        ViewStyle::label(qrDisclosure_->content(), "pairingInstructions", TextStyle::caption, Tint::secondary, true);
    keepPrivate_ = ViewStyle::label(qrDisclosure_->content(), "keepCodePrivate", TextStyle::caption, Tint::secondary, true);
    for (QLabel* label : {pairingInstructions_, keepPrivate_}) {
      label->setAlignment(Qt::AlignHCenter);
      section->addWidget(label);
    }
    refreshButton_ = new QPushButton(qrDisclosure_->content());
    refreshButton_->setObjectName(QStringLiteral("refreshCode"));
    QObject::connect(refreshButton_, &QPushButton::clicked, this, &MacHostRootView::refreshPairingCode);
    section->addWidget(refreshButton_, 0, Qt::AlignHCenter);
  }
  layout->addWidget(qrDisclosure_);

  auto* divider = new QFrame(column);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  ViewStyle::setTint(divider, Tint::secondary);
  layout->addWidget(divider);

  qrNote_ = ViewStyle::label(column, "qrNote", TextStyle::caption, Tint::secondary, true);
  qrNote_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(qrNote_);
  iCloudHeading_ = new SymbolLabel(column, "iCloudHeading", TextStyle::headline);
  iCloudHeading_->setWordWrap(true);
  layout->addWidget(iCloudHeading_);
  iCloudStatus_ = ViewStyle::label(column, "iCloudStatus", TextStyle::caption, Tint::secondary, true);
  iCloudStatus_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(iCloudStatus_);
  iCloudNote_ = ViewStyle::label(column, "iCloudNote", TextStyle::caption, Tint::secondary, true);
  iCloudNote_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(iCloudNote_);
  layout->addStretch(1);
}

// Writes the whole state of the model into the widgets without knowing what changed, so it can be
// called at any time on the main thread once the columns exist. It must stay cheap and must not
// change the model, because a signal sent from here would lead straight back into it.
void MacHostRootView::refresh() {
  const std::string code = languageCode();
  const AppLanguage language = RootViewContent::interfaceLanguage(code);
  auto looked = [language](std::string_view key) { return MainBundle::localized(language, key); };
  const bool ready = RootViewContent::permissionsReady(model_.screenPermissionGranted(),
                                                       model_.accessibilityPermissionGranted());

  // Header.
  appTitle_->setContent(looked(text::appName), "link", Tint::blue);
  setupGuideButton_->setText(looked(text::setupGuide));
  languageMenuButton_->setText(fromUTF8(RootViewContent::languageMenuLabel(code)));
  languageMenuButton_->menu()->setTitle(looked(text::language));
  // setChecked() does not emit triggered(), so marking the current language does not write the
  // setting again.
  for (QAction* action : languageActions_->actions())
    action->setChecked(action->data().toString() == QLatin1String(language.rawValue().data()));

  setTextIfChanged(macName_, fromUTF8(model_.macDisplayName()));
  // The local variable hides the method of the same name, hence `this->`.
  const auto reachability = this->reachability();
  auto badge = RootViewContent::statusBadge(ready, reachability);
  statusBadge_->setContent(looked(badge.text), badge.symbol, badge.tint);
  setTextIfChanged(statusSentence_, looked(RootViewContent::statusSentence(ready, reachability)));
  // Without a problem the notice is only hidden and keeps its old text, which is replaced before
  // it is shown with a new problem.
  auto showNotice = [](SymbolLabel* notice, const std::optional<std::string>& text) {
    notice->setVisible(text.has_value());
    if (text) notice->setContent(fromUTF8(*text), "exclamationmark.triangle.fill", Tint::orange);
  };
  // A port of 0 counts as none, and the server's standard port is named instead. The developer
  // endpoint below uses the same fallback.
  const std::uint16_t port = model_.localNetworkPort() ? model_.localNetworkPort() : BonjourHostServer::port;
  showNotice(listenerNotice_, model_.listenerProblem() ? std::optional(RootViewContent::listenerNotice(
                                                              language, port, *model_.listenerProblem()))
                                                        : std::nullopt);
  showNotice(advertiserNotice_, model_.advertiserProblem()
                                    ? std::optional(RootViewContent::advertiserNotice(language, *model_.advertiserProblem()))
                                    : std::nullopt);
  showNotice(keychainNotice_, model_.keychainProblem()
                                  ? std::optional(RootViewContent::keychainNotice(
                                        language, MacHostModel::keychainProblemText(*model_.keychainProblem())))
                                  : std::nullopt);
  // Only this link comes and goes with the permissions; the guide button in the header stays, so
  // the guide can be opened in either case.
  setupGuideLink_->setVisible(RootViewContent::showsSetupGuideLink(ready));
  setTextIfChanged(setupGuideLinkTitle_, looked(text::setupGuideLinkTitle));
  setTextIfChanged(setupGuideLinkCaption_, looked(text::setupGuideLinkCaption));

  // permissionCard() decides the look from the permission and the cause, and this only carries it
  // out. The problem text and the trailing action are independent of each other: a card can state
  // a cause and still offer no action.
  auto fillCard = [&](PermissionCardWidgets& w, bool granted, std::string_view title, std::string_view caption,
                      const std::optional<X11ScreenGrabber::Availability>& problem) {
    auto look = RootViewContent::permissionCard(granted, problem);
    setSymbol(w.symbol, look.symbol, look.symbolTint, 22);
    setTextIfChanged(w.title, looked(title));
    setTextIfChanged(w.caption, looked(caption));
    w.problem->setVisible(look.problemText.has_value());
    setTextIfChanged(w.problem, look.problemText ? looked(*look.problemText) : QString());
    // Nothing on this desktop could change the cause: no settings to offer.
    w.trailing->setVisible(look.trailingText.has_value());
    w.chevron->setVisible(look.trailingText.has_value());
    setTextIfChanged(w.trailing, look.trailingText ? looked(*look.trailingText) : QString());
  };
  fillCard(screenCard_, model_.screenPermissionGranted(), text::screenRecording, text::screenRecordingCaption,
           model_.screenCaptureProblem());
  // There is no cause to report for this permission, so its look depends on `granted` alone.
  fillCard(accessibilityCard_, model_.accessibilityPermissionGranted(), text::accessibility, text::accessibilityCaption,
           std::nullopt);
  permissionHint_->setContent(looked(text::permissionCardHint), "cursorarrow.click", Tint::secondary);
  auto road = RootViewContent::desktopRoadLine(model_.desktopRoadStatus());
  // Prefix and reason are looked up separately and joined, so the prefix has to bring its own
  // separator in every language.
  desktopRoad_->setContent(road.problem ? looked(text::roadUnavailablePrefix) + looked(road.text) : looked(road.text),
                           road.problem ? "exclamationmark.circle" : "macwindow", road.problem ? Tint::orange : Tint::secondary);

  // The card follows its own controller for the rest; the language and the readiness are all it is
  // told from here.
  awayModeCard_->setLanguage(language);
  awayModeCard_->setPermissionsReady(ready);

  // Diagnostics.
  diagnostics_->setTitle(looked(text::connectionDiagnostics));
  listenerRow_->setContent(fromUTF8(DiagnosticsContent::listenerStatusText(language, model_.listenerStatus())),
                           "network", Tint::secondary);
  internetRow_->setContent(fromUTF8(DiagnosticsContent::internetStatusText(language, model_.internetStatus())), "globe",
                           Tint::secondary);
  internetDetail_->setVisible(!model_.internetDetail().empty());
  setTextIfChanged(internetDetail_, fromUTF8(DiagnosticsContent::internetDetailText(language, model_.internetDetail())));
  // Without metrics the row keeps its last text but is hidden, so old figures are not taken for
  // current ones.
  if (const auto& metrics = model_.internetMetrics()) {
    setTextIfChanged(metricsRow_, fromUTF8(DiagnosticsContent::metricsLine(language, *metrics)));
    ViewStyle::setTint(metricsRow_, DiagnosticsContent::metricsTint(*metrics));
    metricsRow_->setProperty("tint", static_cast<int>(DiagnosticsContent::metricsTint(*metrics)));
    metricsRow_->setVisible(true);
  } else {
    metricsRow_->setVisible(false);
  }
  // Writes the counts at once instead of waiting for countersTimer_, because the language of the
  // line may have changed along with the rest.
  refreshCounters();
  std::vector<std::string> arguments;
  // A list given in the options replaces the process's arguments completely. One that is given but
  // empty still counts as given, and the developer row then stays hidden whatever the process was
  // started with.
  if (options_.arguments) {
    arguments = *options_.arguments;
  } else {
    for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
  }
  const bool developer = DiagnosticsContent::showsDeveloperEndpoint(arguments);
  developerEndpoint_->setVisible(developer);
  if (developer) {
    const std::uint16_t port = model_.localNetworkPort() ? model_.localNetworkPort() : BonjourHostServer::port;
    setTextIfChanged(developerEndpoint_, fromUTF8(DiagnosticsContent::developerEndpointLine(language, port)));
  }
  testButton_->setText(fromUTF8(DiagnosticsContent::testButtonTitle(language, model_.isStreaming())));

  // Pairing column.
  connectTitle_->setContent(looked(text::connectYourIPhone), "iphone", Tint::primary);
  // No line means no phone to name, and the row is hidden.
  if (auto line = PairingCardContent::connectedLine(language, model_.pairedClientName())) {
    connectedPhone_->setContent(fromUTF8(*line), "iphone.circle.fill", Tint::green);
    connectedPhone_->setVisible(true);
  } else {
    connectedPhone_->setVisible(false);
  }
  qrDisclosure_->setTitle(looked(text::showQRCode));
  // The payload on show is remembered, and copyPairingCode() copies from it rather than from the
  // model, so the copied code is the one the user sees. While reachability rules a code out, the
  // payload is none even if the model has one.
  shownPayload_ = RootViewContent::showsPairingCode(reachability) ? model_.pairingPayload() : std::nullopt;
  const auto link = PairingCardContent::pairingLink(shownPayload_);
  // Exactly one of the two faces is visible: the card and its copy button with a link, the
  // preparing indicator without. A payload that yields no link therefore also shows the indicator.
  qrCard_->setVisible(link.has_value());
  copyButton_->setVisible(link.has_value());
  preparing_->setVisible(!link.has_value());
  qrCode_->setValue(link.value_or(std::string()));
  copyButton_->setText(fromUTF8(PairingCardContent::copyButtonTitle(language, pairingCodeCopied_)));
  // While the listener is not listening the label says that the code comes afterwards; in the
  // other states without a link it says that the code is being prepared.
  setTextIfChanged(preparingLabel_, looked(reachability == RootViewContent::Reachability::notListening
                                               ? text::qrCodeAfterListening
                                               : text::preparingQRCode));
  setTextIfChanged(pairingInstructions_, looked(text::qrPairingInstructions));
  setTextIfChanged(keepPrivate_, looked(text::keepCodePrivate));
  refreshButton_->setText(looked(text::refreshCode));
  setTextIfChanged(qrNote_, looked(text::qrPairingNote));
  iCloudHeading_->setContent(looked(text::iCloudDiscoveryHeading), "icloud", Tint::primary);
  setTextIfChanged(iCloudStatus_, fromUTF8(PairingCardContent::directoryStatusText(language, model_.deviceDirectoryStatus())));
  setTextIfChanged(iCloudNote_, looked(text::iCloudDiscoveryNote));

  refreshSetupGuide();
  // Brings an open alert up to date, for instance after a change of language, but never raises a
  // new one from here.
  if (errorAlert_) refreshErrorAlert();
}

// Maps the model's enum to the one RootViewContent works with, so that class needs to know nothing
// of the model. A value outside the enumerators counts as starting.
RootViewContent::Reachability MacHostRootView::reachability() const {
  switch (model_.listenerReadiness()) {
    case MacHostModel::ListenerReadiness::starting: return RootViewContent::Reachability::starting;
    case MacHostModel::ListenerReadiness::listening: return RootViewContent::Reachability::listening;
    case MacHostModel::ListenerReadiness::notListening: return RootViewContent::Reachability::notListening;
  }
  return RootViewContent::Reachability::starting;
}

// Looks the language up itself, because the timer calls it without going through refresh().
void MacHostRootView::refreshCounters() {
  setTextIfChanged(countersRow_, fromUTF8(DiagnosticsContent::countersLine(
                                     interfaceLanguage(), model_.sentVideoPacketCount(), model_.receivedInputEventCount())));
}

// Brings the alert in line with the model's last error: none closes it, a first one opens it, and
// another one that arrives while it is open replaces the text in the same box instead of stacking
// a second.
void MacHostRootView::refreshErrorAlert() {
  const auto& error = model_.lastError();
  if (!error) {
    // Closing emits finished(), and the handler set up below then releases the box and clears the
    // pointer.
    if (errorAlert_) errorAlert_->close();
    return;
  }
  // Raised before the window is up (start-up), the alert waits for it: presentAlerts().
  if (!window()->isVisible()) return;
  const AppLanguage language = interfaceLanguage();
  if (!errorAlert_) {
    errorAlert_ = new QMessageBox(this);
    errorAlert_->setObjectName(QStringLiteral("errorAlert"));
    // Error descriptions come from outside (peers, the system): never rich text.
    errorAlert_->setTextFormat(Qt::PlainText);
    errorAlert_->setIcon(QMessageBox::Warning);
    auto* ok = errorAlert_->addButton(MainBundle::localized(language, text::ok), QMessageBox::RejectRole);
    ok->setObjectName(QStringLiteral("errorAlertOK"));
    // Escape and the window's close button act through the escape button, so they end the box as a
    // click on OK does.
    errorAlert_->setEscapeButton(ok);
    // Dismissed in any way, the error is cleared.
    QObject::connect(errorAlert_, &QMessageBox::finished, this, [this] {
      // The box is still emitting finished() at this point, so it must not be deleted on the spot.
      if (errorAlert_) errorAlert_->deleteLater();
      // Cleared before the error is: setLastError() can signal back into refreshErrorAlert(),
      // which would otherwise find no error but still a box and try to close it again.
      errorAlert_ = nullptr;
      model_.setLastError(std::nullopt);
    });
  }
  errorAlert_->setWindowTitle(MainBundle::localized(language, text::appName));
  const QString message = fromUTF8(RootViewContent::errorAlertMessage(language, error));
  if (errorAlert_->text() != message) errorAlert_->setText(message);
  // The keychain's failure says what is missing and what to do about it.
  QString detail;
  // The error is compared with a text key, and the keychain's explanation is added only for this
  // one. Since the detail is worked out on each call, it disappears when a different error takes
  // over the box.
  if (*error == text::deviceIdentityLoadFailed && model_.keychainProblem())
    detail = fromUTF8(
        RootViewContent::keychainNotice(language, MacHostModel::keychainProblemText(*model_.keychainProblem())));
  if (errorAlert_->informativeText() != detail) errorAlert_->setInformativeText(detail);
  // Opened only after all texts are set. open() returns at once, so the window goes on refreshing
  // while the alert is up.
  if (!errorAlert_->isVisible()) errorAlert_->open();
}

// To be called once the window is visible. It shows an error that refreshErrorAlert() had to hold
// back during start-up, then lets the card show its controller's error.
void MacHostRootView::presentAlerts() {
  refreshErrorAlert();
  awayModeCard_->showControllerError();
}

// Keeps to a single guide: while one is open, a further click only brings it to the front.
void MacHostRootView::showSetupGuide() {
  if (setupGuide_) {
    setupGuide_->raise();
    setupGuide_->activateWindow();
    return;
  }
  // The guide's buttons take the same routes as the permission cards, so both places behave alike.
  MacSetupGuideView::Actions actions;
  actions.openScreenRecordingSettings = [this] { requestScreenRecording(); };
  actions.openAccessibilitySettings = [this] { model_.requestAccessibilityPermission(); };
  setupGuide_ = new MacSetupGuideView(interfaceLanguage(), model_.screenPermissionGranted(),
                                      model_.accessibilityPermissionGranted(), std::move(actions), this);
  QObject::connect(setupGuide_, &QDialog::finished, setupGuide_, &QObject::deleteLater);
  // The constructor is told the permissions but not why capture fails; this call adds the cause
  // before the guide appears.
  refreshSetupGuide();
  setupGuide_->open();
}

void MacHostRootView::refreshSetupGuide() {
  if (!setupGuide_) return;
  setupGuide_->refresh(interfaceLanguage(), model_.screenPermissionGranted(), model_.accessibilityPermissionGranted());
  const auto look = RootViewContent::permissionCard(model_.screenPermissionGranted(), model_.screenCaptureProblem());
  // The guide gets the cause only when the card offers no action for it. If the look has both a
  // problem text and a trailing action, none is passed, as there is still something the user can
  // open.
  setupGuide_->setScreenCaptureProblem(look.trailingText ? std::nullopt : look.problemText);
}

void MacHostRootView::requestScreenRecording() {
  // The answer is stored first, so the cards can show it before the settings are opened. The
  // settings call is posted whatever the answer was, and the click returns without waiting for it.
  model_.setScreenPermissionGranted(options_.requestScreenCaptureAccess());
  QPointer<MacHostModel> model(&model_);
  QMetaObject::invokeMethod(
      qApp, [model] {
        if (model) model->openPrivacySettings(false);
      },
      Qt::QueuedConnection);
}

// Copies the code on show and arranges for its removal. If nothing is shown, or the payload gives
// no compact code, it returns before touching the clipboard.
void MacHostRootView::copyPairingCode() {
  if (!shownPayload_) return;
  auto code = PairingCardContent::compactCode(*shownPayload_);
  if (!code) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(fromUTF8(*code));
  // Set before refresh(), which takes the title of the copy button from it.
  pairingCodeCopied_ = true;
  refresh();

  // Timers whose copy has expired are released here, outside their own callbacks.
  std::erase_if(expiryTimers_, [this](const std::unique_ptr<ExpiryTimer>& timer) {
    // The finished pointers are only compared, never followed.
    return std::find(finishedTimers_.begin(), finishedTimers_.end(), timer.get()) != finishedTimers_.end();
  });
  // Emptied together with the timers: a new timer could be given the address of a released one and
  // would then be taken for finished while it still runs.
  finishedTimers_.clear();
  // Every copy keeps its own expiry; none cancels an earlier one.
  auto timer = options_.makeExpiryTimer();
  ExpiryTimer* raw = timer.get();
  // The view owns the timer before it starts, so it is alive when its callback runs. `raw` stays
  // valid when the container grows, because only the owning pointers move, not the timers.
  expiryTimers_.push_back(std::move(timer));
  QPointer<MacHostRootView> weak(this);
  const QString copied = fromUTF8(*code);
  raw->start(copiedCodeLifetime, [weak, raw, copied] {
    if (!weak) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Clears only what this copy put there. If the user copied A, then something else, the text no
    // longer matches and is left alone. If A was copied twice, the first timer to expire clears
    // it, so copying the same code again does not extend its time.
    if (clipboard->text() == copied) clipboard->clear();
    weak->pairingCodeCopied_ = false;
    // Erasing the timer here would destroy it, and with it this closure, while it is running. It
    // is only noted, and the next copy releases it.
    weak->finishedTimers_.push_back(raw);
    weak->refresh();
  });
}

// Nothing is drawn here; a new payload reaches the window through pairingPayloadChanged and
// refresh().
void MacHostRootView::refreshPairingCode() { model_.refreshPairingPayload(true); }

}  // namespace tessary
