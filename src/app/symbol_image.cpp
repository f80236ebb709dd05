/*
 * Renders the program's SVG resources as tinted images. symbolPixmap draws a named drawing into a
 * square transparent pixmap and recolours it, and symbolIcon builds icons from those pixmaps. A
 * name with no resource leaves the pixmap transparent.
 */
#include "app/symbol_image.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace varnex::app {
namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/symbols/%1.svg").arg(name); }

}  // namespace

bool hasSymbol(const QString& name) { return !name.isEmpty() && QFile::exists(resourcePath(name)); }

QPixmap symbolPixmap(const QString& name, const QColor& tint, int side, qreal devicePixelRatio) {
  // A side of 22 at ratio 1.5 gives 33 physical pixels; qMax keeps at least one pixel when the
  // side is zero or negative.
  const int pixels = qMax(1, qRound(side * devicePixelRatio));
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  if (hasSymbol(name)) {
    QSvgRenderer renderer(resourcePath(name));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The drawings are black on transparent: keep their coverage, take the tint's colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& tint, const QColor& disabledTint) {
  QIcon icon;
  for (const int side : {16, 22, 32, 64}) {
    // Each size is rendered at ratio 1, and the icon chooses among the four sizes when it is
    // drawn.
    icon.addPixmap(symbolPixmap(name, tint, side), QIcon::Normal);
    icon.addPixmap(symbolPixmap(name, disabledTint, side), QIcon::Disabled);
  }
  return icon;
}

}  // namespace varnex::app
