// What the window layer's classes do the same way on every back end: the message
// maps' look-up, the property pages' default handlers and the members that only
// keep a value or send a message.
#include "afxwin.h"

// ---- Message maps ----
const CCmdTarget::MsgMap* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

const CCmdTarget::MsgMap* CCmdTarget::GetThisMessageMap() {
    // The root map: the null thunk of its one entry ends OnWndMsg's inner loop, and its null base
    // ends the outer one.
    static const MsgMapEntry entries[] = {{0, 0, 0, nullptr}};
    static const MsgMap map = {nullptr, entries};
    return &map;
}

// Searches the map GetMessageMap gives and then its bases; the first matching entry runs and ends
// the search, so a derived class's entry takes precedence. False means that nothing matched and
// *result was left alone.
bool CCmdTarget::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    UINT code = 0, id = 0;
    if (message == WM_COMMAND) {
        // Both values are packed in wParam: 0x00010005 gives code 1 and id 5.
        code = HIWORD(wParam);
        id = LOWORD(wParam);
    } else if (message == WM_NOTIFY) {
        const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
        if (!nm)
            return false;
        code = nm->code;
        id = static_cast<UINT>(nm->idFrom);
    }
    for (const MsgMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const MsgMapEntry* e = map->entries; e->thunk; ++e) {
            if (e->message != message)
                continue;
            // For other messages the message number alone decides.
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

BOOL CPropertyPage::OnSetActive() {
    // OnInitDialog makes this transfer itself, so the first activation skips it; later ones
    // refresh the controls.
    if (m_firstSetActive)
        m_firstSetActive = false;
    else
        UpdateData(FALSE);
    return TRUE;
}
BOOL CPropertyPage::OnKillActive() {
    // UpdateData gives TRUE whenever DoDataExchange returns, so this handler by itself never holds
    // the user on the page.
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
void CPropertyPage::OnReset() {
    OnCancel();
}
void CPropertyPage::OnCancel() {}
BOOL CPropertyPage::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}
void CPropertyPage::DoDataExchange(CDataExchange*) {}

BOOL CPropertyPage::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

// ---- Windows ----
IMPLEMENT_DYNAMIC(CWnd, CObject)

CWnd::~CWnd() {
    Detach();
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // DefWindowProc gets only the messages that no map entry took.
    if (OnWndMsg(message, wParam, lParam, &result))
        return result;
    return DefWindowProc(message, wParam, lParam);
}

// ---- Fonts ----
HFONT CFont::Detach() {
    HFONT h = m_hObject;
    m_hObject = nullptr;
    return h;
}

// ---- The property sheet ----
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

void CPropertySheet::AddPage(CPropertyPage* page) {
    m_pages.push_back(page);
}

void CPropertySheet::SetWizardMode() {
    m_wizard = true;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    // A negative m_active means that no page is active.
    return m_active >= 0 ? m_pages[static_cast<std::size_t>(m_active)] : nullptr;
}

void CPropertySheet::SetWizardButtons(DWORD flags) {
    ::PostMessageW(m_hWnd, PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(flags));
}

// Sent, not posted as in SetWizardButtons, so it returns only after the sheet has handled the
// press.
BOOL CPropertySheet::PressButton(int button) {
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, PSM_PRESSBUTTON, static_cast<WPARAM>(button), 0));
}

// ---- Image lists and list views ----
BOOL CImageList::Attach(HIMAGELIST list) {
    m_hImageList = list;
    return list != nullptr;
}

HIMAGELIST CImageList::Detach() {
    HIMAGELIST h = m_hImageList;
    m_hImageList = nullptr;
    return h;
}

// A checked item has 2 in bits 12 to 15: 0x2000 >> 12 is 2, less 1 is 1, so TRUE. An item without
// a state image has 0 there and gives FALSE.
BOOL CListCtrl::GetCheck(int index) const {
    // State image 1 is the empty box, 2 the checked one.
    return ((GetItemState(index, LVIS_STATEIMAGEMASK) >> 12) - 1) == 1;
}

BOOL CListCtrl::SetCheck(int index, BOOL check) {
    // The mask limits the change to the state image; selection and focus stay as they are.
    return SetItemState(index, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), LVIS_STATEIMAGEMASK);
}
