// The third page: the destination folder, proposed, typed or picked.
#pragma once

#include "afxwin.h"

class CPageFolder : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageFolder)
public:
    CPageFolder();
    ~CPageFolder() override;

    BOOL OnSetActive() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    int m_suppressChange = 0;
    CEdit m_edit;

    DECLARE_MESSAGE_MAP()
};
