// Windows, messages, controls, property sheets and the application object, on
// Qt Widgets. The layer keeps the message timing the system's code relies on:
// - PostMessage takes effect after the running handler returns, in the order posted;
// - SendMessage runs the handler before it returns; from another thread it blocks
//   until the user-interface thread has handled it; to a window that no longer
//   exists it returns 0 at once;
// - setting an edit field's text sends EN_CHANGE before SetWindowText returns;
// - a page's window is created the first time the page becomes current.
#pragma once

#include "afx.h"
#include "cstring.h"
#include "wintypes.h"

#include <vector>

class QWidget;

// ---- Messages and notification codes ----
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;

constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_CANCEL = 5;

constexpr UINT BN_CLICKED = 0;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT LVN_FIRST = static_cast<UINT>(-100);
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZFINISH = 0x3025;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16); }

struct RECT {
    LONG left, top, right, bottom;
};
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

// ---- Window handles and messages (any thread) ----
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
inline BOOL PostMessage(HWND h, UINT m, WPARAM w, LPARAM l) { return PostMessageW(h, m, w, l); }
inline LRESULT SendMessage(HWND h, UINT m, WPARAM w, LPARAM l) { return SendMessageW(h, m, w, l); }
BOOL IsWindow(HWND hwnd);

// ---- Message maps ----
class CCmdTarget : public CObject {
public:
    using Thunk = LRESULT (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
    struct MsgMapEntry {
        UINT message; // WM_COMMAND, WM_NOTIFY or the message itself
        UINT code;    // notification code for WM_COMMAND and WM_NOTIFY
        UINT id;      // control id for WM_COMMAND and WM_NOTIFY
        Thunk thunk;  // null ends the table
    };
    struct MsgMap {
        const MsgMap* (*base)();
        const MsgMapEntry* entries;
    };
    virtual const MsgMap* GetMessageMap() const;
    // Looks the message up in this class's map and its bases'; true when a handler ran.
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    static const MsgMap* GetThisMessageMap();
};

#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const CCmdTarget::MsgMap* GetThisMessageMap();                                          \
                                                                                                   \
public:                                                                                            \
    const CCmdTarget::MsgMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const CCmdTarget::MsgMap* theClass::GetMessageMap() const { return GetThisMessageMap(); }      \
    const CCmdTarget::MsgMap* theClass::GetThisMessageMap() {                                      \
        using ThisClass = theClass;                                                                \
        using TheBaseClass = baseClass;                                                            \
        static_assert(sizeof(ThisClass) > 0);                                                      \
        static const CCmdTarget::MsgMapEntry entries[] = {

#define END_MESSAGE_MAP()                                                                          \
    {0, 0, 0, nullptr}                                                                             \
    }                                                                                              \
    ;                                                                                              \
    static const CCmdTarget::MsgMap map = {&TheBaseClass::GetThisMessageMap, entries};             \
    return &map;                                                                                   \
    }

#define ON_BN_CLICKED(id, memberFxn)                                                               \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id),                                                \
     [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                                                \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                             \
         return 0;                                                                                 \
     }},

#define ON_EN_CHANGE(id, memberFxn)                                                                \
    {WM_COMMAND, EN_CHANGE, static_cast<UINT>(id),                                                 \
     [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                                                \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                             \
         return 0;                                                                                 \
     }},

#define ON_NOTIFY(code, id, memberFxn)                                                             \
    {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id),                                    \
     [](CCmdTarget* t, WPARAM, LPARAM l) -> LRESULT {                                              \
         LRESULT result = 0;                                                                       \
         (static_cast<ThisClass*>(t)->*(memberFxn))(reinterpret_cast<NMHDR*>(l), &result);         \
         return result;                                                                            \
     }},

#define ON_MESSAGE(message, memberFxn)                                                             \
    {static_cast<UINT>(message), 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT {          \
         return (static_cast<ThisClass*>(t)->*(memberFxn))(w, l);                                  \
     }},

// ---- Fonts ----
struct HFONT__;
using HFONT = HFONT__*;
using HGDIOBJ = void*;
constexpr LONG FW_DONTCARE = 0;
constexpr LONG FW_NORMAL = 400;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr int LF_FACESIZE = 32;
struct LOGFONTW {
    LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
    BYTE lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision,
        lfQuality, lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};
// Describes a font the layer handed out (WM_GETFONT, CFont): bytes written, 0 for an unknown handle.
int GetObjectW(HGDIOBJ object, int size, void* out);

class CDC;
class CFont : public CObject {
public:
    HFONT m_hObject = nullptr;
    // A font of pointSize/10 points with the given face, every other attribute default.
    BOOL CreatePointFont(int pointSize, LPCWSTR faceName, CDC* dc = nullptr);
    HFONT Detach();
    operator HFONT() const { return m_hObject; }
    ~CFont() override; // deletes the font unless it was detached
};

// ---- Windows ----
class CDataExchange;

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }
    static CWnd* FromHandle(HWND hwnd);

    // Binds this object to an existing window: its messages then reach WindowProc.
    BOOL Attach(HWND hwnd);
    HWND Detach();

    CWnd* GetParent() const;
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    void SetWindowText(LPCWSTR text);
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;
    void SetDlgItemText(int id, LPCWSTR text);
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    // Gives this window the keyboard focus (UI thread). Called from a page's
    // OnSetActive, it has the last word over the focus the sheet gives a new page.
    // Returns the window that had the focus, or null when none of the layer's had it.
    CWnd* SetFocus();
    void GetClientRect(RECT* rect) const;
    void SetFont(CFont* font, BOOL redraw = TRUE);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // Every message to the window comes here: the message map first, then the default.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // The Qt widget behind the window (layer and tests only).
    QWidget* Widget() const;
};

class CStatic : public CWnd {};
class CButton : public CWnd {};
class CEdit : public CWnd {};

class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    void SetPos(int pos);
    int GetPos() const;
};

// ---- List view ----
struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;
constexpr int LVSIL_SMALL = 1;
constexpr DWORD LVS_EX_CHECKBOXES = 0x4;
constexpr DWORD LVS_EX_LABELTIP = 0x4000;
constexpr UINT LVIF_TEXT = 0x1;
constexpr UINT LVIF_IMAGE = 0x2;
constexpr UINT LVIF_STATE = 0x8;
constexpr UINT LVIS_SELECTED = 0x2;
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }
constexpr int LVCFMT_LEFT = 0;
constexpr int SM_CXVSCROLL = 2;
int GetSystemMetrics(int index);

struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
using LVITEM = LVITEMW;

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    LPARAM lParam;
};

class CImageList : public CObject {
public:
    HIMAGELIST m_hImageList = nullptr;
    BOOL Attach(HIMAGELIST list);
    HIMAGELIST Detach();
    ~CImageList() override = default; // the system list is shared and never destroyed
};

class CListCtrl : public CWnd {
public:
    int GetItemCount() const;
    int InsertItem(const LVITEMW* item);
    BOOL DeleteItem(int index);
    CString GetItemText(int index, int subItem) const;
    BOOL GetCheck(int index) const;
    BOOL SetCheck(int index, BOOL check = TRUE);
    UINT GetItemState(int index, UINT mask) const;
    BOOL SetItemState(int index, UINT state, UINT mask);
    DWORD GetExtendedStyle() const;
    DWORD SetExtendedStyle(DWORD style);
    int InsertColumn(int column, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1);
    CImageList* SetImageList(CImageList* list, int kind);
};

// File-type icons of the system image list: SHGFI_SYSICONINDEX returns the list's handle.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr UINT SHGFI_SYSICONINDEX = 0x4000;
constexpr UINT SHGFI_SMALLICON = 0x1;
constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x10;
struct SHFILEINFOW {
    void* hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);

// ---- Dialog data exchange ----
class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};
// Binds `control` to the dialog's child window with that id (once).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// ---- Property pages and the wizard sheet ----
class CPropertySheet;

class CPropertyPage : public CWnd {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    explicit CPropertyPage(UINT templateId, UINT captionId = 0);
    ~CPropertyPage() override;

    UINT TemplateId() const { return m_templateId; }

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual LRESULT OnWizardNext();
    virtual LRESULT OnWizardBack();
    virtual BOOL OnWizardFinish();
    virtual BOOL OnQueryCancel();
    virtual void OnReset();
    virtual void OnCancel();
    virtual BOOL OnInitDialog();
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

protected:
    virtual void DoDataExchange(CDataExchange* dx);

private:
    friend class CPropertySheet;
    UINT m_templateId;
    bool m_firstSetActive = true;
};

class CMFCPropertyPage : public CPropertyPage {
    DECLARE_DYNAMIC(CMFCPropertyPage)
public:
    using CPropertyPage::CPropertyPage;
};

class CPropertySheet : public CWnd {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    CPropertySheet();
    ~CPropertySheet() override;

    void AddPage(CPropertyPage* page);
    void SetWizardMode();
    // Runs the wizard modally: ID_WIZFINISH after Finish, IDCANCEL after Cancel.
    // When it returns, the sheet's and pages' windows are gone, a transfer in
    // progress has been asked to stop, and every thread started with AfxBeginThread
    // has ended.
    INT_PTR DoModal();

    // Posts PSM_SETWIZBUTTONS: takes effect after the running handler returns.
    void SetWizardButtons(DWORD flags);
    // Sends PSM_PRESSBUTTON: the button's whole processing runs before this returns.
    BOOL PressButton(int button);

    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const { return m_pages[static_cast<std::size_t>(index)]; }
    int GetActiveIndex() const { return m_active; }
    CPropertyPage* GetActivePage() const;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    friend struct SheetAccess;
    bool SetActivePage(int index);
    void Next();
    void Back();
    void Finish();
    void Cancel();
    void ApplyButtons(DWORD flags);
    void ApplyPageFocus(unsigned activation, unsigned focusRequests);
    void GoTo(LRESULT result, int step);

    std::vector<CPropertyPage*> m_pages;
    int m_active = -1;
    bool m_wizard = false;
    DWORD m_buttons = 0;
    unsigned m_activation = 0; // counts the pages made current
    INT_PTR m_result = IDCANCEL;
    struct Impl;
    Impl* m_impl = nullptr;
};

// ---- Threads and the application ----
class CWinThread : public CCmdTarget {
public:
    CWnd* m_pMainWnd = nullptr;
    BOOL m_bAutoDelete = TRUE;
    virtual CWnd* GetMainWnd() { return m_pMainWnd; }
    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return 0; }
};

using AFX_THREADPROC = UINT (*)(LPVOID);
constexpr int THREAD_PRIORITY_NORMAL = 0;
// Starts `proc(param)` on a new thread at once. The returned object deletes itself
// when the thread ends. The wizard waits for every such thread when it closes.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD flags = 0, void* security = nullptr);

class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCWSTR appName = nullptr);
    ~CWinApp() override;
    // The application's name: the program file's name without extension unless given.
    LPCWSTR m_pszAppName = nullptr;
    LPCWSTR m_pszRegistryKey = nullptr;
    void SetRegistryKey(LPCWSTR company);
    BOOL InitInstance() override;

private:
    CString m_appName;
    CString m_registryKey;
};

CWinApp* AfxGetApp();
CWinThread* AfxGetThread();
CWnd* AfxGetMainWnd();

// A modal message box owned by the main window, titled with the application's
// name. Callable from any thread: from a worker it is shown by the user-interface
// thread while the worker waits. From a worker after the wizard has closed, it
// returns IDCANCEL without showing anything (there is nothing left to be modal to).
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);

// The wait cursor while the object lives.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// The program's entry: creates the Qt application, runs theApp's InitInstance
// (and its message loop if it returns TRUE), then ExitInstance. Returns the exit status.
int AfxWinMain(int argc, char** argv);
