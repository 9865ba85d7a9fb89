/*
 * Runs a test's script against the wizard from inside the sheet's own modal loop. RunWizard starts
 * a timer and blocks in DoModal; the timer waits for the window, then calls the script. The
 * lookups search afresh on each call, and Button, CurrentTemplate and CurrentButtons need a wizard
 * to exist.
 */
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace lwtest {

QDialog* WizardDialog(bool shownOnly) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("wizard") && (w->isVisible() || !shownOnly))
            return static_cast<QDialog*>(w);
    return nullptr;
}

QPushButton* Button(const char* name) {
    return WizardDialog(false)->findChild<QPushButton*>(name);
}

int CurrentTemplate() {
    return WizardDialog(false)->property("currentTemplate").toInt();
}

void Settle() {
    // Several rounds, because handling one event can post another.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

std::ostream& operator<<(std::ostream& os, const Buttons& b) {
    return os << "back=" << b.back << " next=" << b.next << " finish=" << b.finish;
}

Buttons CurrentButtons() {
    // isHidden looks at the button's own state; isVisible would be false for every button until
    // the window is shown.
    auto usable = [](const char* n) { return !Button(n)->isHidden() && Button(n)->isEnabled(); };
    return {usable("back"), usable("next"), usable("finish")};
}

INT_PTR RunWizard(CPropertySheet& sheet, std::function<void()> script) {
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!WizardDialog())
            return;
        // Stopped first: the wait below runs the event loop, where another tick would start the
        // script again.
        timer.stop();
        WizardDialog()->activateWindow();
        // Ends as soon as the window is active; the long deadline is for a starved machine.
        if (!QTest::qWaitForWindowActive(WizardDialog(), 60000))
            ADD_FAILURE() << "the wizard did not become the active window";
        Settle();
        script();
    });
    timer.start(5);
    return sheet.DoModal();
}

} // namespace lwtest
