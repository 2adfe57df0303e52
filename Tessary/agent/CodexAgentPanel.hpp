#pragma once

#include <QString>
#include <string>

#include "Tessary/views/RoundedPanel.hpp"
#include "TessaryCore/foundation/SettingsStore.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace tessary {

class BoundedTextLabel;
class CardButton;
class CodexAppServerController;

// The card through which the user runs the Codex agent: its phase, the project folder,
// the task, the approval waiting for a decision, start and stop. It observes the
// controller and the "app-language" setting and keeps only two pieces of its own
// state: the typed task and whether the card is open. It starts collapsed and never
// opens itself.
class CodexAgentPanel : public RoundedPanel {
  Q_OBJECT
 public:
  CodexAgentPanel(CodexAppServerController& controller, SettingsStore& settings, QWidget* parent = nullptr);
  ~CodexAgentPanel() override;

  void refresh();
  // The interface language of the texts, from "app-language" ("ja" or else English).
  AppLanguage language() const;

  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  QString prompt() const;

  // A status text in `language`: a key, or a known prefix key followed by what the
  // error added ("Cloud error 11", "Codex could not start: …").
  static QString localizedStatus(AppLanguage language, const std::string& text);

  // The host's latest notice status (a key), shown under the phase.
  void setNotificationStatus(const std::string& key);

  // The controls' actions.
  void chooseProject();
  void startCodex();
  void stopCodex();

 signals:
  void expandedChanged(bool expanded);

 private:
  CodexAppServerController& controller_;
  SettingsStore& settings_;
  SettingsObservation languageObservation_;
  bool expanded_ = false;
  std::string notificationStatus_;

  CardButton* header_;
  QToolButton* toggle_;
  QLabel* headerSymbol_;
  QLabel* headerTitle_;
  QLabel* headerPhase_;
  QWidget* content_;
  QLabel* statusSymbol_;
  QLabel* statusTitle_;
  QLabel* statusDetail_;
  QLabel* notificationLabel_;
  QLabel* projectPath_;
  QPushButton* chooseButton_;
  QLabel* taskCaption_;
  QPlainTextEdit* taskEditor_;
  QWidget* approvalCard_;
  QLabel* approvalHeading_;
  QLabel* approvalRisk_;
  BoundedTextLabel* approvalSummary_;
  BoundedTextLabel* approvalCommand_;
  QPushButton* allowButton_;
  QPushButton* denyButton_;
  QPushButton* startButton_;
  QPushButton* stopButton_;
  QLabel* sessionLabel_;
  QLabel* information_;
};

}  // namespace tessary
