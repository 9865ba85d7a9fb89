#include "pages/PageDownload.h"

IMPLEMENT_DYNCREATE(CPageDownload, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageDownload, CMFCPropertyPage)
END_MESSAGE_MAP()

CLWProgressCtrl::~CLWProgressCtrl() = default;

CPageDownload::CPageDownload() : CMFCPropertyPage(108) {}

CPageDownload::~CPageDownload() = default;

void CPageDownload::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, 1000, m_status);
    DDX_Control(dx, 1001, m_progress);
}

BOOL CPageDownload::OnSetActive() {
    static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(0);
    return CMFCPropertyPage::OnSetActive();
}
