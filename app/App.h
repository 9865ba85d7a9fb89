// The application object and the installer state the pages share.
#pragma once

#include "afxwin.h"
#include "file.h"

#include <vector>

class CLWScriptInstallerApp : public CWinApp {
public:
    CLWScriptInstallerApp();
    ~CLWScriptInstallerApp() override;

    // Runs the wizard and returns FALSE, so no message loop follows and the process ends.
    BOOL InitInstance() override;

    // Installer state: public, used directly by the pages on the user-interface
    // thread (m_downloadFile is written and closed by the download worker alone
    // while it runs).
    CFile m_downloadFile;
    CString m_zipPath;
    CString m_scriptFolder;
    CString m_productName;
    CString m_productVersion;
    CString m_copyright;
    // The folders this run created on the Folder page (the destination and missing
    // parents), real full paths in creation order, so outermost first. A cancel
    // removes them again, deepest first, each only when empty; a folder that was
    // there before the run is never in here.
    std::vector<CString> m_createdFolders;
    // What the archive's entries take once unpacked, in bytes, from its directory:
    // recorded by the Download page's check of the closed archive, compared by the
    // Folder page with the destination's free space. 0 until an archive was checked.
    ULONGLONG m_unpackedSize = 0;

    DECLARE_MESSAGE_MAP()
};

extern CLWScriptInstallerApp theApp;

// Deletes the temporary archive named by theApp.m_zipPath. Registered with atexit by
// the Download page once, after it first created the archive.
void DeleteTempArchive();
