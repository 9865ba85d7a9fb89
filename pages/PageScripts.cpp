#include "pages/PageScripts.h"

IMPLEMENT_DYNCREATE(CPageScripts, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageScripts, CMFCPropertyPage)
END_MESSAGE_MAP()

CPageScripts::CPageScripts() : CMFCPropertyPage(110) {}

CPageScripts::~CPageScripts() = default;

void CPageScripts::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, 1004, m_list);
}

BOOL CPageScripts::OnSetActive() {
    static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(0);
    return CMFCPropertyPage::OnSetActive();
}
