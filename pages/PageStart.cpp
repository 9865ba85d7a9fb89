#include "pages/PageStart.h"

#include "res/templateids.h"

#include "app/Version.h"

IMPLEMENT_DYNCREATE(CPageStart, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageStart, CMFCPropertyPage)
END_MESSAGE_MAP()

CPageStart::CPageStart() : CMFCPropertyPage(IDD_PAGE_START) {}

CPageStart::~CPageStart() = default;

void CPageStart::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_START_TITLE, m_title);
}

BOOL CPageStart::OnSetActive() {
    static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);

    // The title keeps the dialog font's face and only grows to 24 points.
    HFONT current = reinterpret_cast<HFONT>(m_title.SendMessage(WM_GETFONT));
    LOGFONTW lf{};
    GetObjectW(current, sizeof lf, &lf);
    CFont font;
    font.CreatePointFont(240, lf.lfFaceName);
    m_title.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font.m_hObject), TRUE);
    // The control keeps using the font for the rest of the run.
    font.Detach();

    SetDlgItemText(IDC_START_VERSION, GetVersionText());
    return CMFCPropertyPage::OnSetActive();
}
