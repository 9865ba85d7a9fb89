// Finding and driving the wizard's widgets as a user sees them, for the suites
// that run real pages in a real sheet on the offscreen platform.
#pragma once

#include "afxwin.h"

#include <functional>
#include <ostream>

class QDialog;
class QPushButton;
class QString;

// Readable failure messages for Qt's strings (found by GoogleTest through ADL).
void PrintTo(const QString& s, std::ostream* os);

namespace lwtest {

// The wizard's window: once it is shown, or with shownOnly false also while the
// first page is being activated (before the window appears).
QDialog* WizardDialog(bool shownOnly = true);
// The sheet's buttons by name: "back", "next", "finish", "cancel".
QPushButton* Button(const char* name);
int CurrentTemplate();
// Lets posted messages take effect, as returning to the message loop does.
void Settle();

// Which of Back, Next and Finish the user can press.
struct Buttons {
    bool back, next, finish;
    bool operator==(const Buttons&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Buttons& b);
Buttons CurrentButtons();

// Runs the sheet modally; `script` runs inside its loop once the wizard is shown
// and is the active window (keyboard shortcuts reach the active window only).
INT_PTR RunWizard(CPropertySheet& sheet, std::function<void()> script);

} // namespace lwtest
