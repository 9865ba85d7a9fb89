// The application object, threads, message boxes, the wait cursor and the program's entry.
#include "appname.h"
#include "shutdown.h"
#include "testhooks.h"
#include "ui_internal.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <thread>

namespace lw::ui {
void ThreadStarted();
void MarkWorkerThread();
void ThreadEnded();
} // namespace lw::ui

using namespace lw::ui;

namespace {
// Set by the CWinApp constructor, so the application object must exist before AfxWinMain runs.
CWinApp* g_app = nullptr;
lw::test::MessageBoxHook g_messageBoxHook;
lw::test::FolderPickerHook g_folderPickerHook;
} // namespace

namespace lw::test {
void SetMessageBoxHook(MessageBoxHook hook) {
    g_messageBoxHook = std::move(hook);
}
void SetFolderPickerHook(FolderPickerHook hook) {
    g_folderPickerHook = std::move(hook);
}
const FolderPickerHook& GetFolderPickerHook() {
    return g_folderPickerHook;
}
} // namespace lw::test

// m_pszAppName points into m_appName's own buffer: whoever changes m_appName must set the pointer
// again afterwards.
CWinApp::CWinApp(LPCWSTR appName) {
    g_app = this;
    if (appName) {
        m_appName = appName;
        m_pszAppName = m_appName;
    }
}

// Clears the registration only if it is still this object's; an application object constructed
// later keeps its own.
CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}

void CWinApp::SetRegistryKey(LPCWSTR company) {
    m_registryKey = company ? company : L"";
    m_pszRegistryKey = m_registryKey;
}

// A name given to the constructor wins over the default one. The TRUE returned here makes
// AfxWinMain run the message loop.
BOOL CWinApp::InitInstance() {
    if (!m_pszAppName) {
        m_appName = lw::AppName();
        m_pszAppName = m_appName;
    }
    return TRUE;
}

CWinApp* AfxGetApp() {
    return g_app;
}
CWinThread* AfxGetThread() {
    return IsUiThread() ? g_app : nullptr;
}
CWnd* AfxGetMainWnd() {
    return g_app ? g_app->GetMainWnd() : nullptr;
}

// Priority, stack size, flags and security are ignored here. The returned object may be deleted as
// soon as the procedure ends, so the caller can rely on it only while the thread is known to be
// running.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int, UINT, DWORD, void*) {
    auto* thread = new CWinThread;
    // Comes before the thread is created, so that a very short procedure cannot report its end
    // before its start was recorded.
    ThreadStarted();
    try {
        std::thread([proc, param, thread] {
            MarkWorkerThread();
            proc(param);
            if (thread->m_bAutoDelete)
                delete thread;
            // Comes last, after the procedure has returned and the thread object is gone, so the
            // end is not reported while either is still in use.
            ThreadEnded();
        }).detach();
    } catch (const std::system_error&) {
        // No thread will run to report its end, so the start recorded above is balanced here and
        // the object freed.
        ThreadEnded();
        delete thread;
        return nullptr;
    }
    return thread;
}

namespace {

int ShowMessageBox(const CString& text, UINT type) {
    // The program is being ended: the code that asked goes on as if OK was pressed.
    if (lw::TerminationRequested())
        return IDOK;
    CString title = lw::AppName();
    // A set hook replaces the real box and its return value becomes the answer. It runs on the
    // user-interface thread even when a worker asked.
    if (g_messageBoxHook)
        return g_messageBoxHook(title, text, type);
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Keeps only the icon bits of the type: MB_OK | MB_ICONWARNING is 0x30 and selects Warning,
    // while a plain MB_OK gives 0 and no icon.
    switch (type & 0xF0) {
    case MB_ICONERROR:
        icon = QMessageBox::Critical;
        break;
    case MB_ICONWARNING:
        icon = QMessageBox::Warning;
        break;
    case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    CWnd* main = AfxGetMainWnd();
    QWidget* owner = main && IsWindow(main->m_hWnd) ? main->Widget() : nullptr;
    QMessageBox box(icon, ToQt(title), ToQtDisplay(text), QMessageBox::Ok, owner);
    box.setObjectName(QStringLiteral("messageBox"));
    box.exec();
    return IDOK;
}

bool MainWindowAlive() {
    CWnd* main = AfxGetMainWnd();
    return main && IsWindow(main->m_hWnd);
}

} // namespace

int AfxMessageBox(LPCWSTR text, UINT type, UINT) {
    CString copy(text);
    if (IsUiThread())
        return ShowMessageBox(copy, type);
    if (!MainWindowAlive())
        return IDCANCEL;
    // The lambda can use the local copy by reference because the worker waits here until it has
    // run.
    LRESULT r = CallOnUiThread([&]() -> LRESULT {
        // The wizard may have closed while this call waited for its turn.
        return MainWindowAlive() ? ShowMessageBox(copy, type) : IDCANCEL;
    });
    // A zero result is turned into IDCANCEL, so a worker never gets 0 as an answer.
    return r ? static_cast<int>(r) : IDCANCEL;
}

// Qt keeps override cursors on a stack, so these objects may be nested: each destructor takes off
// one level and the wait cursor stays until the outermost is gone.
CWaitCursor::CWaitCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}
CWaitCursor::~CWaitCursor() {
    QApplication::restoreOverrideCursor();
}

int AfxWinMain(int argc, char** argv) {
    // An application object that already exists is used and left alone; one created here is
    // destroyed when this function returns, after ExitInstance.
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance())
        owned = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(lw::ToUtf8(lw::AppName().GetString()).c_str());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/LWScriptInstaller.png")));
    // Lets the desktop match the window to its installed entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.lumenwright.LWScriptInstaller"));
    lw::ui::UseLayerStyle();
    lw::InstallTerminationHandlers();
    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    // When InitInstance returns FALSE the loop is skipped, but ExitInstance still runs and
    // supplies the exit status.
    if (app->InitInstance())
        QApplication::exec();
    return app->ExitInstance();
}
