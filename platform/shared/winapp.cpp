// The application object, the test hooks and the message box's common path, the
// same on every back end.
#include "appname.h"
#include "shutdown.h"
#include "testhooks.h"
#include "ui-internal.h"

#include <utility>

using namespace lw::ui;

namespace {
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

CWinApp::CWinApp(LPCWSTR appName) {
    g_app = this;
    if (appName) {
        m_appName = appName;
        m_pszAppName = m_appName;
    }
}

CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}

void CWinApp::SetRegistryKey(LPCWSTR company) {
    m_registryKey = company ? company : L"";
    m_pszRegistryKey = m_registryKey;
}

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

int lw::ui::ShowMessageBox(const CString& text, UINT type) {
    // The program is being ended: the code that asked goes on as if OK was pressed.
    if (lw::TerminationRequested())
        return IDOK;
    CString title = lw::AppName();
    if (g_messageBoxHook)
        return g_messageBoxHook(title, text, type);
    return ShowSystemMessageBox(title, text, type);
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT) {
    CString copy(text);
    if (IsUiThread())
        return ShowMessageBox(copy, type);
    if (!MainWindowAlive())
        return IDCANCEL;
    LRESULT r = CallOnUiThread([&]() -> LRESULT {
        // The wizard may have closed while this call waited for its turn.
        return MainWindowAlive() ? ShowMessageBox(copy, type) : IDCANCEL;
    });
    return r ? static_cast<int>(r) : IDCANCEL;
}
