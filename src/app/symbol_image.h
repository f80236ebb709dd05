#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace varnex::app {

// Icons are our own single-colour SVG drawings, named after the symbols the views ask for
// ("desktopcomputer", "checkmark.shield", ...), compiled into the program as resources. Drawn in any
// colour at any size; an unknown name gives a transparent image of the asked size, never an error.

[[nodiscard]] bool hasSymbol(const QString& name);

// The symbol drawn in `tint`, `side` device-independent pixels square, sharp at the given pixel ratio.
[[nodiscard]] QPixmap symbolPixmap(const QString& name, const QColor& tint, int side,
                                   qreal devicePixelRatio = 1.0);

// The symbol as an icon whose normal and disabled modes use the given tints.
[[nodiscard]] QIcon symbolIcon(const QString& name, const QColor& tint, const QColor& disabledTint);

}  // namespace varnex::app
