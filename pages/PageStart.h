// The first page: the library's name in large type and the program's version line.
#pragma once

#include "afxwin.h"

class CPageStart : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageStart)
public:
    CPageStart();
    ~CPageStart() override;

    BOOL OnSetActive() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    CStatic m_title;

    DECLARE_MESSAGE_MAP()
};
