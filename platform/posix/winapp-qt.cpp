// Threads, the message box, the wait cursor and the program's entry on Qt.
#include "appname.h"
#include "shutdown.h"
#include "ui-qt.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include <thread>

namespace lw::ui {
// A worker's bookkeeping runs in this order: counted, marked from inside its own thread, then
// reported as ended; KeepWorkerThread stores the std::thread so it can be joined later.
void ThreadStarted();
void MarkWorkerThread();
void ThreadEnded();
void KeepWorkerThread(std::thread thread);
} // namespace lw::ui

using namespace lw::ui;

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int, UINT, DWORD, void*) {
    auto* thread = new CWinThread;
    // Counted before the thread exists, so WaitForWorkerThreads cannot see zero while a worker is
    // starting.
    ThreadStarted();
    try {
        KeepWorkerThread(std::thread([proc, param, thread] {
            MarkWorkerThread();
            proc(param);
            // Read once proc has returned: with the flag set, the pointer given to the caller dies
            // here; otherwise the object stays the caller's.
            if (thread->m_bAutoDelete)
                delete thread;
            ThreadEnded();
        }));
    } catch (const std::system_error&) {
        // Takes the count back, or WaitForWorkerThreads would wait for a thread that never ran.
        ThreadEnded();
        delete thread;
        return nullptr;
    }
    return thread;
}

int lw::ui::ShowSystemMessageBox(const CString& title, const CString& text, UINT type) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString iconName; // what a screen reader says for the icon, as it does for the system's boxes
    switch (type & 0xF0) {
    case MB_ICONERROR:
        icon = QMessageBox::Critical;
        iconName = QStringLiteral("Error");
        break;
    case MB_ICONWARNING:
        icon = QMessageBox::Warning;
        iconName = QStringLiteral("Warning");
        break;
    case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        iconName = QStringLiteral("Information");
        break;
    case MB_ICONQUESTION:
        icon = QMessageBox::Question;
        iconName = QStringLiteral("Question");
        break;
    default:
        break;
    }
    CWnd* main = AfxGetMainWnd();
    QWidget* owner = main && IsWindow(main->m_hWnd) ? main->Widget() : nullptr;
    QMessageBox box(icon, ToQt(title), ToQtDisplay(text), QMessageBox::Ok, owner);
    box.setObjectName(QStringLiteral("messageBox"));
    if (auto* iconLabel = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
        iconLabel->setAccessibleName(iconName);
    QPointer<QWidget> before = owner ? owner->focusWidget() : nullptr;
    box.exec();
    // As the system's dialog manager does after a box: back to the wizard, with the
    // focus where it was. Nothing else gives it back when the box was the worker's.
    if (owner && MainWindowAlive())
        FocusBackIntoWizard(before);
    return IDOK;
}

bool lw::ui::MainWindowAlive() {
    CWnd* main = AfxGetMainWnd();
    return main && IsWindow(main->m_hWnd);
}

CWaitCursor::CWaitCursor() {
    // Qt stacks override cursors, so nested objects each need their own restore.
    QApplication::setOverrideCursor(Qt::WaitCursor);
}
CWaitCursor::~CWaitCursor() {
    QApplication::restoreOverrideCursor();
}

int AfxWinMain(int argc, char** argv) {
    // The program takes no arguments. Qt would read its own from the command line
    // (-platform, -style, -reverse...) and abort on some; it gets the program's name
    // alone. The environment (QT_QPA_PLATFORM and the like) still reaches it.
    static char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    static int qtArgc = qtArgv[0] ? 1 : 0;
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance())
        owned = std::make_unique<QApplication>(qtArgc, qtArgv);
    QApplication::setApplicationName(lw::ToUtf8(lw::AppName().GetString()).c_str());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/LWScriptInstaller.png")));
    // Lets the desktop match the window to its installed entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.lumenwright.LWScriptInstaller"));
    lw::ui::UseLayerStyle();
    lw::InstallTerminationHandlers();
    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    if (app->InitInstance())
        QApplication::exec();
    return app->ExitInstance();
}
