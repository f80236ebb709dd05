/*
 * Builds the brand row. First comes a square symbol image named from the word mark's first letter
 * plus ".circle.fill", sized to the title font plus 4 pixels and drawn at the widget's device
 * pixel ratio. Then comes the rich-text word with its trailing dot in the accent colour, kept left
 * by a closing stretch.
 */
#include "app/varnex_brand.h"

#include "app/symbol_image.h"

#include <QHBoxLayout>
#include <QLabel>

namespace varnex::app {

VarnexBrand::VarnexBrand(VarnexAccent accent, QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Varnex"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  const QString wordMark = QStringLiteral("varnex");
  auto* mark = new QLabel(this);
  const int side = kTitle2Size + 4;
  mark->setFixedSize(side, side);
  // For the word mark "varnex" this asks for "v.circle.fill".
  mark->setPixmap(symbolPixmap(wordMark.left(1) + QStringLiteral(".circle.fill"), accentColor(accent), side,
                               devicePixelRatioF()));

  auto* word = new QLabel(this);
  QFont font = themeFont(kTitle2Size, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -1);
  word->setFont(font);
  word->setTextFormat(Qt::RichText);
  word->setText(QStringLiteral("<span style=\"color:%1\">%2</span><span style=\"color:%3\">.</span>")
                    .arg(VarnexTheme::text().name(), wordMark, accentColor(accent).name()));
  word->setAccessibleName(QStringLiteral("Varnex"));

  layout->addWidget(mark, 0, Qt::AlignVCenter);
  layout->addWidget(word, 0, Qt::AlignVCenter);
  layout->addStretch(1);
}

}  // namespace varnex::app
