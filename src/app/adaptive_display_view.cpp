/*
 * Builds the adaptive display window as one fixed-width column and keeps it in step with
 * `AdaptiveDisplaySettings`. Changes go either to the model or to the view's own width and height.
 * `refresh` then rereads every model value and resets each control's checked, enabled and visible
 * state. It runs either directly or through the model's `onPublishedChange`, which this view takes
 * over on construction and clears on destruction. The width and height are parsed from the fields
 * on each edit or set from a shape preset.
 */
#include "app/adaptive_display_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace varnex::app {
namespace {

// A wrapping label in the palette's muted colour, for the explanatory lines under each control.
QLabel* secondary(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: palette(mid);"));
  return label;
}

struct Shape {
  const char* key;
  const char* label;
  int width;
  int height;
};
// The combo box shows `label` and stores `key` as item data. "custom" has a zero width, which
// `applyShape` treats as "keep the typed size". The first entry matches the default 1600 x 700, so
// the initial selection agrees with the fields.
constexpr Shape kShapes[] = {{"laptop", "Laptop workspace", 1600, 700},
                             {"landscape", "Landscape", 1600, 1000},
                             {"portrait", "Portrait", 900, 1600},
                             {"custom", "Custom", 0, 0}};

}  // namespace

AdaptiveDisplayView::AdaptiveDisplayView(AdaptiveDisplaySettings& model, std::function<void()> done,
                                         QWidget* parent)
    : QWidget(parent), model_(model) {
  // `refresh` measures the layout at this same 560, so the two numbers must stay equal.
  setFixedWidth(560);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(18);
  column->setContentsMargins(24, 24, 24, 24);

  auto* title = new QLabel(QStringLiteral("Adaptive display"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  title->setFont(big);
  column->addWidget(title);
  auto* headline = new QLabel(QStringLiteral("A desktop that fits your device"), this);
  QFont bold = headline->font();
  bold.setBold(true);
  headline->setFont(bold);
  column->addWidget(headline);
  column->addWidget(secondary(
      QStringLiteral(
          "Creates an additional desktop; your existing display keeps its resolution. Move the windows "
          "you want to use onto Varnex Adaptive with your desktop's window controls."),
      this));
  // Shown only while the model reports virtual displays unsupported.
  unsupported_ =
      new QLabel(QStringLiteral("⚠ This X server cannot add displays: it has no free virtual output "
                                "and its screen cannot grow."),
                 this);
  unsupported_->setWordWrap(true);
  unsupported_->setStyleSheet(QStringLiteral("color: orange;"));
  column->addWidget(unsupported_);

  deviceFit_ = new QCheckBox(QStringLiteral("Allow approved devices to create a fitted display"), this);
  column->addWidget(deviceFit_);
  column->addWidget(
      secondary(QStringLiteral("Reconnect after changing this setting. On iPhone or iPad, use Viewing "
                               "options → Fit Mac desktop to this device. The new desktop is "
                               "removed when that connection ends."),
                this));
  extension_ = new QCheckBox(QStringLiteral("Allow Extended Display preview"), this);
  column->addWidget(extension_);
  column->addWidget(secondary(
      QStringLiteral("On iPhone, open My computers and choose Extended Display under this "
                     "computer. Wireless sessions ask for approval on this computer. A trusted iPhone "
                     "can reconnect over USB automatically."),
      this));
  highRefresh_ = new QCheckBox(QStringLiteral("Allow 120 Hz display preview"), this);
  column->addWidget(highRefresh_);
  column->addWidget(
      secondary(QStringLiteral("Experimental. Applies to newly created fitted and extended displays. "
                               "Reconnect, then select Up to 120 fps on a supported viewer. "
                               "Requires device testing on this X server."),
                this));

  auto* shapeRow = new QHBoxLayout;
  shapeRow->addWidget(new QLabel(QStringLiteral("Shape"), this));
  shape_ = new QComboBox(this);
  for (const auto& s : kShapes) shape_->addItem(QString::fromUtf8(s.label), QString::fromLatin1(s.key));
  shapeRow->addWidget(shape_, 1);
  column->addLayout(shapeRow);

  sizeRow_ = new QWidget(this);
  auto* sizeLayout = new QHBoxLayout(sizeRow_);
  sizeLayout->setContentsMargins(0, 0, 0, 0);
  widthField_ = new QLineEdit(sizeRow_);
  widthField_->setPlaceholderText(QStringLiteral("Width"));
  widthField_->setFixedWidth(110);
  // The validator only keeps the text to small non-negative numbers. The real limits are checked
  // by `isValidSize` and shown by `sizeWarning_`.
  widthField_->setValidator(new QIntValidator(0, 99999, widthField_));
  heightField_ = new QLineEdit(sizeRow_);
  heightField_->setPlaceholderText(QStringLiteral("Height"));
  heightField_->setFixedWidth(110);
  heightField_->setValidator(new QIntValidator(0, 99999, heightField_));
  sizeLayout->addWidget(widthField_);
  sizeLayout->addWidget(new QLabel(QStringLiteral("×"), sizeRow_));
  sizeLayout->addWidget(heightField_);
  sizeLayout->addWidget(secondary(QStringLiteral("pixels"), sizeRow_));
  sizeLayout->addStretch(1);
  column->addWidget(sizeRow_);
  column->addWidget(
      secondary(QStringLiteral("Use these controls to create a desktop manually. To change its size, "
                               "remove it and create it again."),
                this));
  sizeWarning_ = new QLabel(
      QStringLiteral("Each side must be 320–1920 pixels, with at most 2 million pixels total."), this);
  sizeWarning_->setStyleSheet(QStringLiteral("color: orange;"));
  column->addWidget(sizeWarning_);

  auto* actionRow = new QHBoxLayout;
  action_ = new QPushButton(this);
  progress_ = new QProgressBar(this);
  // A range of 0 to 0 makes the bar a busy indicator with no progress value.
  progress_->setRange(0, 0);
  progress_->setFixedWidth(80);
  actionRow->addWidget(action_);
  actionRow->addWidget(progress_);
  actionRow->addStretch(1);
  column->addLayout(actionRow);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  column->addWidget(status_);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  column->addWidget(line);
  column->addWidget(secondary(QStringLiteral("Experimental. Manually creating or removing a display ends the "
                                             "current connection."),
                              this));
  auto* doneRow = new QHBoxLayout;
  doneRow->addStretch(1);
  auto* doneButton = new QPushButton(QStringLiteral("Done"), this);
  doneButton->setDefault(true);
  doneRow->addWidget(doneButton);
  column->addLayout(doneRow);

  // The fields start from the member defaults in the locale's number format. `typed` parses with a
  // locale too, so the text written here reads back as the same values.
  const QLocale locale;
  widthField_->setText(locale.toString(static_cast<qlonglong>(width_)));
  heightField_->setText(locale.toString(static_cast<qlonglong>(height_)));

  // `refresh` is called directly because a refused change publishes nothing. Without it, the box
  // would keep the state the click gave it, while the model kept the old value.
  connect(deviceFit_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setAllowsDeviceFit(on);
    refresh();
  });
  connect(extension_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setAllowsExtension(on);
    refresh();
  });
  // No direct refresh is needed: the setter always publishes, which reaches `refresh` through
  // `onPublishedChange`.
  connect(highRefresh_, &QCheckBox::clicked, this, [this](bool on) { model_.setHighRefreshPreview(on); });
  connect(shape_, &QComboBox::currentIndexChanged, this,
          [this](int index) { applyShape(shape_->itemData(index).toString()); });
  // Text that does not parse, such as an empty field, counts as 0. That fails `isValidSize`:
  // clearing the width shows the warning and disables Create.
  const auto typed = [this] {
    bool ok = false;
    width_ = QLocale().toLongLong(widthField_->text(), &ok);
    if (!ok) width_ = 0;
    height_ = QLocale().toLongLong(heightField_->text(), &ok);
    if (!ok) height_ = 0;
    refresh();
  };
  // `textEdited` fires only for the user's typing, not for `setText` in `applyShape`, which is why
  // that method sets the members itself.
  connect(widthField_, &QLineEdit::textEdited, this, typed);
  connect(heightField_, &QLineEdit::textEdited, this, typed);
  // One button does both jobs, chosen by `active()`. The model's own guards still apply to
  // `create`.
  connect(action_, &QPushButton::clicked, this, [this] {
    if (model_.active()) {
      model_.remove();
    } else {
      model_.create(width_, height_);
    }
  });
  connect(doneButton, &QPushButton::clicked, this, [done = std::move(done)] {
    if (done) done();
  });
  // The model holds a single callback, so this view replaces any earlier one. The destructor
  // clears it so the model never calls a destroyed view.
  model_.onPublishedChange = [this] { refresh(); };
  refresh();
}

AdaptiveDisplayView::~AdaptiveDisplayView() { model_.onPublishedChange = nullptr; }

bool AdaptiveDisplayView::isValidSize() const { return platform::isValidVirtualDisplaySize(width_, height_); }

void AdaptiveDisplayView::applyShape(const QString& key) {
  // Only a matching preset with a positive width changes the size. For "custom" or an unknown key,
  // only `refresh` runs.
  for (const auto& s : kShapes) {
    if (key == QLatin1String(s.key) && s.width > 0) {
      width_ = s.width;
      height_ = s.height;
      widthField_->setText(QLocale().toString(static_cast<qlonglong>(width_)));
      heightField_->setText(QLocale().toString(static_cast<qlonglong>(height_)));
    }
  }
  refresh();
}

void AdaptiveDisplayView::refresh() {
  const bool supported = model_.virtualDisplaysSupported();
  const bool busy = model_.busy();
  const bool active = model_.active();
  unsupported_->setVisible(!supported);
  deviceFit_->setChecked(model_.allowsDeviceFit());
  deviceFit_->setEnabled(supported && !busy);
  extension_->setChecked(model_.allowsExtension());
  extension_->setEnabled(supported && !busy);
  highRefresh_->setChecked(model_.highRefreshPreview());
  // Disabled while a display exists, since the setting affects only displays made afterwards.
  highRefresh_->setEnabled(supported && !busy && !active);
  shape_->setEnabled(!active && !busy);
  sizeRow_->setEnabled(!active && !busy);
  sizeWarning_->setVisible(!isValidSize());
  action_->setText(active ? QStringLiteral("Remove adaptive display")
                          : QStringLiteral("Create adaptive display"));
  // Remove stays available while active, even if unsupported. Create needs support and a valid
  // size. For example, an unsupported desktop with 1600 x 700 typed and no display has the button
  // disabled.
  action_->setEnabled(!busy && (active || (supported && isValidSize())));
  progress_->setVisible(busy);
  status_->setText(QString::fromStdString(model_.status()));
  // Wrapped lines need the height they take at the fixed width.
  if (layout()->hasHeightForWidth()) {
    // Recomputed on each refresh, because a status change such as the long failure text changes
    // the wrapped height. The resize then shrinks or grows the window to fit.
    setMinimumHeight(layout()->totalHeightForWidth(560));
    resize(560, minimumHeight());
  }
}

}  // namespace varnex::app
