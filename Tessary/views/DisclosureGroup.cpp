/*
 * Builds a collapsible section from a checkable tool button above a content widget, with the
 * button's checked state as the only record of whether it is open. Clicks and setExpanded() both
 * end in the button's toggled signal, whose one handler turns the arrow, shows or hides the
 * content and then emits expandedChanged.
 */
#include "Tessary/views/DisclosureGroup.hpp"

#include <QToolButton>
#include <QVBoxLayout>

namespace tessary {

DisclosureGroup::DisclosureGroup(QWidget* parent, const char* objectName, bool expanded) : QWidget(parent) {
  setObjectName(QString::fromLatin1(objectName));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  toggle_ = new QToolButton(this);
  toggle_->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("Toggle"));
  toggle_->setCheckable(true);
  toggle_->setChecked(expanded);
  toggle_->setAutoRaise(true);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  content_ = new QWidget(this);
  content_->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("Content"));
  content_->setVisible(expanded);
  column->addWidget(toggle_, 0, Qt::AlignLeft);
  column->addWidget(content_);
  // Connected after the initial state is applied, so construction emits nothing. Setting the state
  // the button already has emits nothing either.
  connect(toggle_, &QToolButton::toggled, this, [this](bool on) {
    toggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(on);
    emit expandedChanged(on);
  });
}

void DisclosureGroup::setTitle(const QString& title) {
  if (toggle_->text() != title) toggle_->setText(title);
}

QString DisclosureGroup::title() const { return toggle_->text(); }

bool DisclosureGroup::isExpanded() const { return toggle_->isChecked(); }

void DisclosureGroup::setExpanded(bool expanded) { toggle_->setChecked(expanded); }

}  // namespace tessary
