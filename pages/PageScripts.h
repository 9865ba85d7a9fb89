// The fourth page: unpacks the archive, lists the scripts, registers the checked ones.
#pragma once

#include "afxwin.h"

#include <vector>

class CPageScripts : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageScripts)
public:
    CPageScripts();
    ~CPageScripts() override;

    BOOL OnSetActive() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    CListCtrl m_list;
    CImageList m_imageList;
    std::vector<CString> m_addedValueNames;
    bool m_bExtracted = false;

    DECLARE_MESSAGE_MAP()
};
