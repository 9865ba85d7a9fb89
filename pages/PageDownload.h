// The second page: fetches the archive on a worker thread with a progress bar.
#pragma once

#include "afxwin.h"

// The archive's progress bar; adds nothing to the control.
class CLWProgressCtrl : public CProgressCtrl {
public:
    ~CLWProgressCtrl() override;
};

constexpr UINT WM_DOWNLOAD_DONE = WM_APP;

class CPageDownload : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageDownload)
public:
    CPageDownload();
    ~CPageDownload() override;

    BOOL OnSetActive() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    CStatic m_status;
    CLWProgressCtrl m_progress;

    DECLARE_MESSAGE_MAP()
};
