// The last page: installation complete; Finish closes the wizard.
#pragma once

#include "afxwin.h"

class CPageFinish : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageFinish)
public:
    CPageFinish();
    ~CPageFinish() override;

    BOOL OnSetActive() override;

    DECLARE_MESSAGE_MAP()
};
