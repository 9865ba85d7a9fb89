// The second page: fetches the archive on a worker thread with a progress bar,
// then moves the wizard on by itself.
#pragma once

#include "afxwin.h"

// The archive's progress bar; adds nothing to the control.
class CLWProgressCtrl : public CProgressCtrl {
public:
    ~CLWProgressCtrl() override;
};

// Sent by the worker to the page once the archive is complete and closed.
constexpr UINT WM_DOWNLOAD_DONE = WM_APP;

class CPageDownload : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageDownload)
public:
    CPageDownload();
    ~CPageDownload() override;

    BOOL OnSetActive() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    // Creates the archive file and starts the worker; on failure the process ends here.
    void StartDownload();
    LRESULT OnDownloadDone(WPARAM wParam, LPARAM lParam);

    CStatic m_status;
    CLWProgressCtrl m_progress;

    friend UINT DownloadThreadProc(LPVOID param);

    DECLARE_MESSAGE_MAP()
};

// The worker: fetches the archive into theApp.m_downloadFile; `param` is the page.
UINT DownloadThreadProc(LPVOID param);
