// Windows, messages, controls, property sheets and the application object: the
// class library's subset the system's code uses, on Qt Widgets (the -qt files)
// or on user32 and comctl32 (the -win32 files). The layer keeps the message timing the system's
// code relies on:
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

#ifdef _WIN32
#include "afxwin-win32.h"
#else
#include "afxwin-posix.h"
#endif

#include <vector>

#ifndef _WIN32
class QWidget;
#endif

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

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
    const CCmdTarget::MsgMap* theClass::GetMessageMap() const {                                    \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const CCmdTarget::MsgMap* theClass::GetThisMessageMap() {                                      \
        using ThisClass = theClass;                                                                \
        using TheBaseClass = baseClass;                                                            \
        static_assert(sizeof(ThisClass) > 0);                                                      \
        static const CCmdTarget::MsgMapEntry entries[] = {

#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, nullptr }                                                                           \
    }                                                                                              \
    ;                                                                                              \
    static const CCmdTarget::MsgMap map = {&TheBaseClass::GetThisMessageMap, entries};             \
    return &map;                                                                                   \
    }

#define ON_BN_CLICKED(id, memberFxn)                                                               \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                             \
         return 0;                                                                                 \
     }},

#define ON_EN_CHANGE(id, memberFxn)                                                                \
    {WM_COMMAND, EN_CHANGE, static_cast<UINT>(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {  \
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

#ifndef _WIN32
    // The Qt widget behind the window (layer and tests only).
    QWidget* Widget() const;
#endif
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
#ifndef _WIN32
constexpr int THREAD_PRIORITY_NORMAL = 0; // the system's own on Windows
#endif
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

// The program's entry: sets up the user-interface thread (the Qt application, or
// the common controls and OLE), runs theApp's InitInstance
// (and its message loop if it returns TRUE), then ExitInstance. Returns the exit status.
int AfxWinMain(int argc, char** argv);
