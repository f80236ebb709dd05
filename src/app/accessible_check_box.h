#pragma once

namespace varnex::app {

// Makes a check box's accessible "toggle" action act as a click. Qt's own interface toggles the box
// without emitting `clicked`, which is the only signal the program's handlers follow (a programmatic
// `setChecked` must not run them), so a screen reader's toggle changed the box and nothing else. Safe to
// call more than once; the first call installs the interface for the whole process. Main thread only.
void makeCheckBoxToggleActAsClick();

}  // namespace varnex::app
