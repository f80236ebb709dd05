/*
 * Builds the main window's leading column as one vertical layout: the brand, a caption, a painted
 * "This computer" row that takes no clicks, four navigation buttons, a stretch, and a closing note
 * pinned to the bottom. Each button reaches one of the sidebar's four callback members through a
 * member pointer when it is clicked, so callbacks assigned after construction still take effect.
 * entry() finds a button by its visible text. paintEvent lays a tinted background with a one-pixel
 * border on the right edge.
 */
#include "app/host_sidebar.h"

#include "app/symbol_image.h"
#include "app/varnex_brand.h"
#include "app/varnex_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace varnex::app {
namespace {

// Sets the colour through the palette's WindowText role, not a style sheet. The label is returned
// without a parent; the layout it is added to reparents it.
QLabel* label(const QString& text, const QFont& font, const QColor& colour) {
  auto* result = new QLabel(text);
  result->setFont(font);
  QPalette palette = result->palette();
  palette.setColor(QPalette::WindowText, colour);
  result->setPalette(palette);
  return result;
}

// "This computer": shows where the user is; deliberately not a button.
class CurrentEntry final : public QWidget {
 public:
  CurrentEntry() {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* icon = new QLabel;
    icon->setFixedSize(16, 16);
    icon->setPixmap(
        symbolPixmap(QStringLiteral("desktopcomputer"), VarnexTheme::highlight(), 16, devicePixelRatioF()));
    layout->addWidget(icon);
    layout->addWidget(
        label(QStringLiteral("This computer"), themeFont(12, QFont::DemiBold), VarnexTheme::highlight()));
    layout->addStretch(1);
  }

 protected:
  // Fills the whole widget with a rounded rectangle of radius 9, in blue at 12% opacity, to mark
  // it as the current entry. There is no hover or pressed state because the row takes no clicks.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = VarnexTheme::blue();
    fill.setAlphaF(0.12f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 9, 9);
    painter.fillPath(path, fill);
  }
};

}  // namespace

HostSidebar::HostSidebar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HostSidebar"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 28, 20, 28);
  layout->setSpacing(24);

  auto* brandBox = new QWidget;
  auto* brandLayout = new QVBoxLayout(brandBox);
  brandLayout->setContentsMargins(0, 0, 0, 25);
  brandLayout->addWidget(new VarnexBrand);
  layout->addWidget(brandBox);

  QFont caption = themeFont(9, QFont::DemiBold);
  caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  layout->addWidget(label(QStringLiteral("YOUR WORKSPACE"), caption, VarnexTheme::secondary()));
  layout->addWidget(new CurrentEntry);

  // Pairs each label and symbol name with a pointer to one of the four std::function members, so a
  // single loop builds all four buttons.
  struct Entry {
    const char* text;
    const char* symbol;
    std::function<void()> HostSidebar::*action;
  };
  const Entry entries[] = {{"Account", "person.crop.circle", &HostSidebar::openAccount},
                           {"Trusted devices", "checkmark.shield", &HostSidebar::openTrustedDevices},
                           {"Availability", "moon.stars", &HostSidebar::openAvailability},
                           {"Extended Display", "display.2", &HostSidebar::openExtendedDisplay}};
  for (const Entry& e : entries) {
    auto* button = new QToolButton;
    button->setText(QString::fromUtf8(e.text));
    button->setIcon(
        symbolIcon(QString::fromLatin1(e.symbol), VarnexTheme::secondary(), VarnexTheme::secondary()));
    button->setIconSize(QSize(16, 16));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFont(themeFont(12));
    button->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; border: none; padding: 0 10px; text-align: left; }"
                       "QToolButton:hover { color: %2; }")
            .arg(VarnexTheme::secondary().name(), VarnexTheme::text().name()));
    // Captures the member pointer, not the callback's value at construction, so the callback is
    // read on every click. An empty callback fails the bool test and the click does nothing.
    connect(button, &QToolButton::clicked, this, [this, action = e.action] {
      if (const auto& callback = this->*action) callback();
    });
    layout->addWidget(button);
  }

  layout->addStretch(1);

  auto* note = new QWidget;
  auto* noteLayout = new QVBoxLayout(note);
  noteLayout->setContentsMargins(0, 0, 0, 0);
  noteLayout->setSpacing(12);
  auto* shield = new QLabel;
  // The label's fixed size and the pixmap's size are both kTitle2Size + 3, so the shield fills the
  // label exactly.
  shield->setFixedSize(kTitle2Size + 3, kTitle2Size + 3);
  shield->setPixmap(symbolPixmap(QStringLiteral("lock.shield"), VarnexTheme::highlight(), kTitle2Size + 3,
                                 devicePixelRatioF()));
  noteLayout->addWidget(shield);
  noteLayout->addWidget(
      label(QStringLiteral("Always your call."), themeFont(12, QFont::Medium), VarnexTheme::text()));
  auto* detail = label(QString(), themeFont(11), VarnexTheme::secondary());
  // Rich text supplies the 140% line height and the line break. The accessible name repeats the
  // same words without markup, so screen readers do not get the HTML.
  detail->setTextFormat(Qt::RichText);
  detail->setText(
      QStringLiteral("<div style=\"line-height: 140%\">You decide who connects<br>and what to share.</div>"));
  detail->setAccessibleName(QStringLiteral("You decide who connects\nand what to share."));
  noteLayout->addWidget(detail);
  QFont small = themeFont(8, QFont::Medium);
  small.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  noteLayout->addSpacing(10);
  noteLayout->addWidget(label(QStringLiteral("PERSONAL WORKSPACE"), small, VarnexTheme::secondary()));
  layout->addWidget(note);
}

// Searches every descendant button, not only the four entries, and returns the first whose text
// matches exactly. "Trusted devices" matches; "Trusted Devices" does not.
QAbstractButton* HostSidebar::entry(const QString& text) const {
  for (auto* button : findChildren<QAbstractButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// The order matters because each fill covers the one before. First the opaque background, then the
// surface colour at 50% opacity blended over it, then a one-pixel border column at x = width() - 1
// along the full height.
void HostSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), VarnexTheme::background());
  QColor wash = VarnexTheme::surface();
  wash.setAlphaF(0.5f);
  painter.fillRect(rect(), wash);
  painter.fillRect(QRect(width() - 1, 0, 1, height()), VarnexTheme::border());
}

}  // namespace varnex::app
