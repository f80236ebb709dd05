#include "app/accessible_check_box.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>

#include <mutex>

namespace varnex::app {
namespace {

// A check box as assistive technology sees it: its name, its checked state, and one action, which
// clicks it as the pointer would.
class ClickableCheckBox final : public QAccessibleWidget {
 public:
  explicit ClickableCheckBox(QCheckBox* box) : QAccessibleWidget(box, QAccessible::CheckBox) {}

  [[nodiscard]] QString text(QAccessible::Text kind) const override {
    QString value = QAccessibleWidget::text(kind);
    if (kind == QAccessible::Name && value.isEmpty()) value = QString(box()->text()).remove(QLatin1Char('&'));
    return value;
  }

  [[nodiscard]] QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = box()->checkState() == Qt::Checked;
    s.checkStateMixed = box()->checkState() == Qt::PartiallyChecked;
    s.pressed = box()->isDown();
    return s;
  }

  [[nodiscard]] QStringList actionNames() const override {
    if (!widget()->isEnabled()) return {};
    return {toggleAction()};
  }

  void doAction(const QString& action) override {
    if (!widget()->isEnabled()) return;
    // Both names reach here from assistive technology; either is the user's click on the box.
    if (action == toggleAction() || action == pressAction()) box()->click();
  }

  [[nodiscard]] QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  [[nodiscard]] QCheckBox* box() const { return static_cast<QCheckBox*>(widget()); }
};

QAccessibleInterface* checkBoxInterface(const QString& className, QObject* object) {
  if (className != QLatin1String("QCheckBox")) return nullptr;
  auto* box = qobject_cast<QCheckBox*>(object);
  return box != nullptr ? new ClickableCheckBox(box) : nullptr;
}

}  // namespace

void makeCheckBoxToggleActAsClick() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(checkBoxInterface); });
}

}  // namespace varnex::app
