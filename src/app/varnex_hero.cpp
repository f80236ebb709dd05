/*
 * Draws the branded header panel and its text. The constructor styles four labels through coloured
 * and stacks them, keeping the title and its gradient-filled accent line in a zero-spacing block.
 * paintEvent paints the panel beneath them: a rounded surface, a translucent glow and two rings
 * centred near the top-right corner, all clipped to the rounded shape, and finally the border.
 */
#include "app/varnex_hero.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>

namespace varnex::app {
namespace {

// A label that fills its text with the accent's gradient, light at the top-leading corner of the text,
// strong at its bottom-trailing corner.
class GradientLabel final : public QLabel {
 public:
  GradientLabel(const QString& text, VarnexAccent accent) : QLabel(text), accent_(accent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRect area = contentsRect();
    // The box is measured with the same flags drawText uses below, so the gradient spans the text
    // itself rather than the whole label, and short text in a wide label still gets the full
    // light-to-strong range.
    const QRect textBox = fontMetrics().boundingRect(area, int(alignment()) | Qt::TextWordWrap, text());
    QLinearGradient fill(textBox.topLeft(), textBox.bottomRight());
    fill.setColorAt(0, accentColor(accent_));
    fill.setColorAt(1, accentStrong(accent_));
    // Text is drawn with the pen, so the gradient is supplied as the pen's brush.
    painter.setPen(QPen(QBrush(fill), 1));
    painter.setFont(font());
    painter.drawText(area, int(alignment()) | Qt::TextWordWrap, text());
  }

 private:
  VarnexAccent accent_;
};

QLabel* coloured(QLabel* label, const QColor& colour, const QFont& font) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

}  // namespace

VarnexHero::VarnexHero(const QString& eyebrow, const QString& title, const QString& accent,
                       const QString& detail, VarnexAccent palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {
  QFont eyebrowFont = themeFont(kCaption2Size + 1, QFont::DemiBold);
  eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  QFont titleFont = themeFont(kLargeTitleSize, QFont::DemiBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -1.2);

  // The labels have no parent yet; adding them to this widget's layout reparents them to the hero.
  eyebrow_ = coloured(new QLabel(eyebrow), accentColor(palette), eyebrowFont);
  title_ = coloured(new QLabel(title), VarnexTheme::text(), titleFont);
  accent_ = coloured(new GradientLabel(accent, palette), VarnexTheme::text(), titleFont);
  detail_ = coloured(new QLabel(detail), VarnexTheme::secondary(), themeFont(kSubheadlineSize + 1));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(12);
  layout->addWidget(eyebrow_);
  auto* titleBlock = new QVBoxLayout;
  titleBlock->setSpacing(0);
  titleBlock->addWidget(title_);
  titleBlock->addWidget(accent_);
  layout->addLayout(titleBlock);
  layout->addWidget(detail_);
  layout->addStretch(1);
}

QString VarnexHero::eyebrow() const { return eyebrow_->text(); }
QString VarnexHero::title() const { return title_->text(); }
QString VarnexHero::accent() const { return accent_->text(); }
QString VarnexHero::detail() const { return detail_->text(); }

void VarnexHero::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Insetting by half a pixel puts the 1-pixel border stroke on pixel centres, so it is not cut in
  // half at the widget edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(box, 20, 20);
  painter.setClipPath(shape);

  painter.fillRect(rect(), VarnexTheme::surface());

  const QPointF corner(width(), 0);
  QRadialGradient glow(corner, 330);
  QColor strong = accentStrong(palette_);
  strong.setAlphaF(0.25f);
  QColor clear = strong;
  clear.setAlphaF(0);
  // The glow is at full 25% strength within 10 pixels of the corner and fades to clear at 330
  // pixels.
  glow.setColorAt(10.0 / 330.0, strong);
  glow.setColorAt(1, clear);
  painter.fillRect(rect(), glow);

  // Two rings whose frames sit in the top-right corner, moved 75 right and 75 up.
  const auto ring = [&](double side, double opacity, double lineWidth) {
    QColor light = accentColor(palette_);
    light.setAlphaF(float(opacity));
    painter.setPen(QPen(light, lineWidth));
    painter.setBrush(Qt::NoBrush);
    // The frame's left edge is width - side + 75; for a 400-pixel-wide hero and side 180 it spans
    // x 295 to 475 and y -75 to 105, so the ring is centred at (385, 15).
    const QRectF frame(width() - side + 75, -75, side, side);
    // Shrinking the frame by half the line width keeps the 12-pixel stroke inside the frame
    // instead of centred on its edge.
    painter.drawEllipse(frame.adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2));
  };
  ring(180, 0.16, 1);
  ring(210, 0.09, 12);

  // Clipping is dropped before the border is drawn so the whole stroke shows, including the half
  // that falls outside the rounded path.
  painter.setClipping(false);
  painter.setPen(QPen(VarnexTheme::border(), 1));
  painter.drawPath(shape);
}

}  // namespace varnex::app
