// What the window layer's classes do the same way on every back end: the message
// maps' look-up and the property pages' default handlers.
#include "afxwin.h"

// ---- Message maps ----
const CCmdTarget::MsgMap* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

// Ends every chain of maps: its only entry is the terminator and its base is null, so a search
// that gets this far finds nothing and stops.
const CCmdTarget::MsgMap* CCmdTarget::GetThisMessageMap() {
    static const MsgMapEntry entries[] = {{0, 0, 0, nullptr}};
    static const MsgMap map = {nullptr, entries};
    return &map;
}

// Leaves *result untouched when it returns false. For WM_COMMAND, a wParam of 0x03000005 splits
// into code 0x0300 (EN_CHANGE) and id 5.
bool CCmdTarget::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    UINT code = 0, id = 0;
    if (message == WM_COMMAND) {
        code = HIWORD(wParam);
        id = LOWORD(wParam);
    } else if (message == WM_NOTIFY) {
        const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
        if (!nm)
            return false;
        code = nm->code;
        id = static_cast<UINT>(nm->idFrom);
    }
    // Goes from the object's own class towards the root and stops at the first match, so a derived
    // class's entry hides its base's entry for the same message.
    for (const MsgMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const MsgMapEntry* e = map->entries; e->thunk; ++e) {
            if (e->message != message)
                continue;
            if ((message == WM_COMMAND || message == WM_NOTIFY) && (e->code != code || e->id != id))
                continue;
            *result = e->thunk(this, wParam, lParam);
            return true;
        }
    }
    return false;
}

// ---- Property pages ----
IMPLEMENT_DYNAMIC(CPropertyPage, CWnd)
IMPLEMENT_DYNAMIC(CMFCPropertyPage, CPropertyPage)

CPropertyPage::CPropertyPage(UINT templateId, UINT) : m_templateId(templateId) {}
CPropertyPage::~CPropertyPage() = default;

// The first activation skips the exchange because OnInitDialog does one itself; later activations
// refresh the controls through DoDataExchange.
BOOL CPropertyPage::OnSetActive() {
    if (m_firstSetActive)
        m_firstSetActive = false;
    else
        UpdateData(FALSE);
    return TRUE;
}
BOOL CPropertyPage::OnKillActive() {
    return UpdateData(TRUE);
}
LRESULT CPropertyPage::OnWizardNext() {
    return 0;
}
LRESULT CPropertyPage::OnWizardBack() {
    return 0;
}
BOOL CPropertyPage::OnWizardFinish() {
    return TRUE;
}
BOOL CPropertyPage::OnQueryCancel() {
    return TRUE;
}
// Forwards to OnCancel, so a page that overrides only OnCancel is still reached through a reset.
void CPropertyPage::OnReset() {
    OnCancel();
}
void CPropertyPage::OnCancel() {}
BOOL CPropertyPage::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}
void CPropertyPage::DoDataExchange(CDataExchange*) {}

// The result is TRUE whatever DoDataExchange does, so the default OnKillActive never holds the
// user on a page.
BOOL CPropertyPage::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}
