/*
 * Shows the closing wizard page and enables both Back and Finish whenever it becomes active,
 * before the base class handles the activation.
 */
#include "pages/PageFinish.h"

#include "res/templateids.h"

IMPLEMENT_DYNCREATE(CPageFinish, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageFinish, CMFCPropertyPage)
END_MESSAGE_MAP()

CPageFinish::CPageFinish() : CMFCPropertyPage(IDD_PAGE_FINISH) {}

CPageFinish::~CPageFinish() = default;

BOOL CPageFinish::OnSetActive() {
    static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
    return CMFCPropertyPage::OnSetActive();
}
