#include "app/App.h"

#include "pages/PageDownload.h"
#include "pages/PageFinish.h"
#include "pages/PageFolder.h"
#include "pages/PageScripts.h"
#include "pages/PageStart.h"

#include "kernel.h"

CLWScriptInstallerApp theApp;

BEGIN_MESSAGE_MAP(CLWScriptInstallerApp, CWinApp)
END_MESSAGE_MAP()

CLWScriptInstallerApp::CLWScriptInstallerApp() = default;

CLWScriptInstallerApp::~CLWScriptInstallerApp() = default;

BOOL CLWScriptInstallerApp::InitInstance() {
    // Common controls and the visual manager need nothing here: the layer draws
    // the controls in the desktop's style (Qt on Linux, common controls 6 through
    // the manifest on Windows) and is aware of the screen's scale on both.
    CWinApp::InitInstance();
    SetRegistryKey(L"Velmora");

    CPageStart pageStart;
    CPageDownload pageDownload;
    CPageFolder pageFolder;
    CPageScripts pageScripts;
    CPageFinish pageFinish;

    {
        CPropertySheet sheet;
        m_pMainWnd = &sheet;
        sheet.AddPage(&pageStart);
        sheet.AddPage(&pageDownload);
        sheet.AddPage(&pageFolder);
        sheet.AddPage(&pageScripts);
        sheet.AddPage(&pageFinish);
        sheet.SetWizardMode();
        sheet.DoModal();
        m_pMainWnd = nullptr;
    }
    // The pages go after the sheet, in reverse order, as locals do.
    return FALSE;
}

void DeleteTempArchive() {
    CString path = theApp.m_zipPath;
    if (!path.IsEmpty())
        DeleteFileW(path);
}
