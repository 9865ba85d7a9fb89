#include "pages/PageFolder.h"

IMPLEMENT_DYNCREATE(CPageFolder, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageFolder, CMFCPropertyPage)
END_MESSAGE_MAP()

CPageFolder::CPageFolder() : CMFCPropertyPage(109) {}

CPageFolder::~CPageFolder() = default;

void CPageFolder::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, 1002, m_edit);
}

BOOL CPageFolder::OnSetActive() {
    static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);
    return CMFCPropertyPage::OnSetActive();
}
