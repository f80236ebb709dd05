/*
 * Draws a rounded panel with an icon-and-title header and stacks the given views under it. The
 * constructor builds the header row, adds a spacer, then adds the views in order. spansWidth
 * decides for each view whether it fills the inner width or is left-aligned at its natural width.
 * paintEvent fills and outlines the rounded rectangle itself, so the frame's own style draws no
 * background.
 */
#include "app/host_card.h"

#include "app/symbol_image.h"
#include "app/varnex_theme.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace varnex::app {

HostCard::HostCard(const QString& title, const QString& symbol, const std::vector<QWidget*>& views,
                   QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("HostCard"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kInset, kInset, kInset, kInset);
  layout->setSpacing(kSpacing);

  header_ = new QWidget(this);
  auto* headerLayout = new QHBoxLayout(header_);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->setSpacing(11);
  icon_ = new QLabel(header_);
  icon_->setFixedSize(kIconSide, kIconSide);
  icon_->setPixmap(symbolPixmap(symbol, VarnexTheme::highlight(), kIconSide, devicePixelRatioF()));
  title_ = new QLabel(title, header_);
  title_->setFont(themeFont(18, QFont::DemiBold));
  QPalette titlePalette = title_->palette();
  titlePalette.setColor(QPalette::WindowText, VarnexTheme::text());
  title_->setPalette(titlePalette);
  headerLayout->addWidget(icon_);
  headerLayout->addWidget(title_);
  headerLayout->addStretch(1);
  layout->addWidget(header_);
  // A spacer item takes no spacing of its own, so this makes the gap after the header 19.
  layout->addSpacing(kHeaderSpacing - kSpacing);

  // A view added with left alignment keeps its size-hint width instead of being stretched across
  // the card.
  for (QWidget* view : views) {
    if (spansWidth(view)) {
      layout->addWidget(view);
    } else {
      layout->addWidget(view, 0, Qt::AlignLeft);
    }
  }
}

QString HostCard::title() const { return title_->text(); }

bool HostCard::spansWidth(const QWidget* view) {
  // qobject_cast also matches subclasses, so any label, line edit or scroll area, including text
  // views, spans the width.
  if (qobject_cast<const QLabel*>(view) || qobject_cast<const QLineEdit*>(view) ||
      qobject_cast<const QAbstractScrollArea*>(view)) {
    return true;
  }
  // Plain containers are the rows and stacks of the column.
  return view->metaObject() == &QWidget::staticMetaObject;
}

void HostCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Moving the edges in by half a pixel puts the 1-pixel outline on pixel centres, so with
  // antialiasing it stays sharp and inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  // Corners use a radius of 15 on both axes, and the same path is used for the fill and the
  // outline.
  path.addRoundedRect(box, 15, 15);
  painter.fillPath(path, VarnexTheme::surface());
  painter.setPen(QPen(VarnexTheme::border(), 1));
  painter.drawPath(path);
}

}  // namespace varnex::app
