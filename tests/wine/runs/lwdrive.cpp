// lwdrive: drives the installer's wizard from outside, as a user would. It runs as
// a process of its own in the same Wine prefix as the program, finds the wizard
// among the desktop's top-level windows and works its controls by their ids.
//
//   lwdrive [--timeout <seconds>] [--not-pid <pid>] [--steps <file>] <step>...
//
// --not-pid leaves the wizard of that process alone: with two instances running,
// the driver works the other one.
//
// Steps (from the command line, then one per line from the file):
//   page:<template>        wait until the wizard shows that page
//   click:back|next|finish|cancel
//                          wait until the sheet's button is shown and enabled, then press it
//   buttons:<b>,<b>...     wait until exactly these sheet buttons are usable ("" for none)
//   settext:<id>=<text>    set the text of a control of the current page (an edit sends EN_CHANGE)
//   text:<id>=<text>       wait until a control of the current page holds exactly this text
//   press:<id>             press a button of the current page; checkall is press:1003
//   check:<item>, uncheck:<item>
//                          set the check box of the list item with that text
//   items:<a>,<b>...       wait until the list holds exactly these items, in any order
//   checked:<a>,<b>...     wait until exactly these list items are checked ("" for none)
//   focus:<where>          wait until the keyboard focus is there: a control id of the
//                          current page, back|next|finish|cancel, "page" or "none"
//   box:<text>             wait for a message box of the program whose text contains
//                          <text>, then press its OK
//   seebox:<text>          the same, but leave the box open (for a key to answer)
//   nobox                  wait until no message box of the program is open
//   dump                   print the current page, buttons, field and list
//   rect                   print the wizard's place on the screen: "rect|x,y,width,height"
//   pid                    print the wizard's process: "pid|<id>"
//   sleep:<ms>
//   waitexit[:<status>]    wait until the program has ended (and check its exit status)
//   credential:<target>=<user>:<password>
//                          save a generic credential in this user's Credential Manager, as
//                          `cmdkey /generic:` does (the step's echo shows the password:
//                          for a test's throwaway prefix only)
//   nocredential:<target>  delete it again
//   bar[:<id>]             follow the current page's progress bar (1001 unless told):
//                          print "bar|<position>|<upper>" each time PBM_GETPOS gives
//                          another position (looked at every 2 ms), until the program ends
//                          ("exit|<status>") or another page shows ("barpage|<template>")
// Every wait is bounded (60 s unless --timeout says otherwise). Each step is echoed as
// "step|...", each box as "box|<title>|<text>", a page found by `page` as "arrived|<template>"
// the moment it is seen. What a page posts as it opens (its buttons, its focus) may come
// later: a step that looks at those waits for them. A step that cannot be done prints
// "fail|<why>" and "saw|<what the wizard showed>" and ends lwdrive with status 1; a
// message box that is open while another step waits for what does not hold yet is such
// a failure too.
#include <windows.h>

#include <commctrl.h>
#include <prsht.h>
#include <wincred.h>

#include "lwdrive_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kSheetCaption = L"Lumenwright Scripts Installer";
constexpr int kBack = 0x3023, kNext = 0x3024, kFinish = 0x3025;
// A message box's text is the static with this id.
constexpr int kBoxTextId = 0xFFFF;
constexpr DWORD kPollMs = 50;

DWORD g_timeoutMs = 60000;
DWORD g_notPid = 0;

// ---- Text ----

std::string Utf8(const std::wstring& w) {
    if (w.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
    if (s.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One line of output: CR and LF shown as \r and \n, so that a box's text stays on its line.
std::string Escaped(const std::wstring& w) {
    std::string out;
    for (char c : Utf8(w)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> SplitList(const std::wstring& s) {
    std::vector<std::wstring> parts;
    if (s.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(L',', start);
        parts.push_back(s.substr(start, comma - start));
        if (comma == std::wstring::npos)
            return parts;
        start = comma + 1;
    }
}

std::wstring JoinList(const std::vector<std::wstring>& parts) {
    std::wstring s;
    for (const auto& p : parts)
        s += (s.empty() ? L"" : L",") + p;
    return s;
}

// ---- Windows of another process ----

std::wstring ClassOf(HWND h) {
    wchar_t name[128] = {};
    GetClassNameW(h, name, 128);
    return name;
}

// The text a window keeps for itself, read without sending it a message, so that a
// busy program cannot hold the driver up. Right for statics, buttons and captions.
std::wstring StoredText(HWND h) {
    wchar_t text[2048] = {};
    InternalGetWindowText(h, text, 2048);
    return text;
}

// The text as the control gives it (an edit keeps its own); empty when it does not answer.
std::wstring AskedText(HWND h) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 5000, &length))
        return StoredText(h);
    std::wstring text(length + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_NORMAL, 5000, &got))
        return StoredText(h);
    text.resize(std::min<size_t>(got, length));
    return text;
}

int IdOf(HWND h) {
    return static_cast<int>(GetWindowLongPtrW(h, GWLP_ID));
}

// The direct children of `parent` (EnumChildWindows gives every descendant).
std::vector<HWND> Children(HWND parent) {
    struct Search {
        HWND parent;
        std::vector<HWND> found;
    } search{parent, {}};
    EnumChildWindows(
        parent,
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            if (GetParent(h) == s->parent)
                s->found.push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> TopLevelWindows() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

DWORD ProcessOf(HWND h) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    return pid;
}

// Memory in the program's process, for the list view's messages that carry pointers
// (the system copies no structure across processes for them).
class RemoteBuffer {
public:
    RemoteBuffer(HANDLE process, size_t size) : m_process(process), m_size(size) {
        m_at = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteBuffer() {
        if (m_at)
            VirtualFreeEx(m_process, m_at, 0, MEM_RELEASE);
    }
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;

    bool ok() const { return m_at != nullptr; }
    char* at(size_t offset) const { return static_cast<char*>(m_at) + offset; }
    bool Write(size_t offset, const void* data, size_t size) const {
        SIZE_T done = 0;
        return offset + size <= m_size &&
               WriteProcessMemory(m_process, at(offset), data, size, &done) && done == size;
    }
    bool Read(size_t offset, void* data, size_t size) const {
        SIZE_T done = 0;
        return offset + size <= m_size &&
               ReadProcessMemory(m_process, at(offset), data, size, &done) && done == size;
    }

private:
    HANDLE m_process;
    size_t m_size;
    void* m_at = nullptr;
};

// ---- The wizard ----

struct Failure {
    std::string why;
};

class Driver {
public:
    ~Driver() {
        if (m_process)
            CloseHandle(m_process);
    }

    void Run(const std::wstring& step);
    // The wizard's page, buttons, field and list as one line; never fails.
    std::string Describe();

private:
    // Polls `ready` until it holds or --timeout is up; meanwhile a message box of the
    // program fails the step unless `boxesAllowed`.
    void WaitUntil(const std::string& what, const std::function<bool()>& ready,
                   bool boxesAllowed = false);
    [[noreturn]] void Fail(const std::string& why);

    HWND FindSheet();
    HWND Sheet(); // waits for it
    HWND CurrentPageWindow();
    int CurrentPage();
    HWND Control(int id);
    HWND OpenBox();

    std::vector<std::wstring> EnabledButtons();
    HWND List();
    std::vector<std::pair<std::wstring, bool>> Items();
    void SetCheck(const std::wstring& item, bool checked);
    std::string State();
    // Where the program's keyboard focus is, as the focus step names it.
    std::wstring Focus();
    void FollowBar(int id);

    HWND m_sheet = nullptr;
    DWORD m_pid = 0;
    HANDLE m_process = nullptr;
};

void Driver::Fail(const std::string& why) {
    throw Failure{why};
}

HWND Driver::FindSheet() {
    for (HWND h : TopLevelWindows()) {
        if (IsWindowVisible(h) && SameText(ClassOf(h), L"#32770") &&
            StoredText(h) == kSheetCaption && (g_notPid == 0 || ProcessOf(h) != g_notPid))
            return h;
    }
    return nullptr;
}

HWND Driver::Sheet() {
    if (m_sheet && IsWindow(m_sheet))
        return m_sheet;
    if (m_sheet)
        Fail("the wizard has closed");
    DWORD start = GetTickCount();
    while (!(m_sheet = FindSheet())) {
        if (GetTickCount() - start > g_timeoutMs)
            Fail("no wizard window (\"#32770\", \"" + Utf8(kSheetCaption) + "\") appeared");
        Sleep(kPollMs);
    }
    m_pid = ProcessOf(m_sheet);
    m_process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                                PROCESS_QUERY_INFORMATION | SYNCHRONIZE,
                            FALSE, m_pid);
    if (!m_process)
        Fail("cannot open the wizard's process " + std::to_string(m_pid));
    return m_sheet;
}

HWND Driver::CurrentPageWindow() {
    HWND sheet = Sheet();
    DWORD_PTR page = 0;
    if (SendMessageTimeoutW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0, SMTO_NORMAL, 2000, &page) && page)
        return reinterpret_cast<HWND>(page);
    // The sheet is busy: the one page it shows.
    for (HWND h : Children(sheet)) {
        if (IsWindowVisible(h) && SameText(ClassOf(h), L"#32770"))
            return h;
    }
    return nullptr;
}

int Driver::CurrentPage() {
    HWND page = CurrentPageWindow();
    if (!page)
        return 0;
    std::vector<HWND> controls = Children(page);
    for (const lwdrive::PageTemplate& t : lwdrive::kPages) {
        bool all = true;
        for (int i = 0; all && i < t.count; ++i) {
            const lwdrive::TemplateControl& c = t.controls[i];
            all = std::any_of(controls.begin(), controls.end(), [&](HWND h) {
                if (!SameText(ClassOf(h), c.cls))
                    return false;
                if (c.id >= 0)
                    return IdOf(h) == c.id;
                return (IdOf(h) & 0xFFFF) == 0xFFFF && StoredText(h) == c.text;
            });
        }
        if (all)
            return t.id;
    }
    return 0;
}

HWND Driver::Control(int id) {
    HWND page = CurrentPageWindow();
    HWND h = page ? GetDlgItem(page, id) : nullptr;
    if (!h)
        Fail("the current page has no control " + std::to_string(id));
    return h;
}

HWND Driver::OpenBox() {
    if (!m_pid)
        return nullptr;
    for (HWND h : TopLevelWindows()) {
        if (h == m_sheet || ProcessOf(h) != m_pid || !IsWindowVisible(h) ||
            !SameText(ClassOf(h), L"#32770"))
            continue;
        for (HWND c : Children(h)) {
            if ((IdOf(c) & 0xFFFF) == kBoxTextId && SameText(ClassOf(c), L"Static"))
                return h;
        }
    }
    return nullptr;
}

std::wstring BoxText(HWND box) {
    for (HWND c : Children(box)) {
        if ((IdOf(c) & 0xFFFF) == kBoxTextId && SameText(ClassOf(c), L"Static"))
            return StoredText(c);
    }
    return {};
}

std::vector<std::wstring> Driver::EnabledButtons() {
    static const std::pair<int, const wchar_t*> buttons[] = {
        {kBack, L"back"}, {kNext, L"next"}, {kFinish, L"finish"}, {IDCANCEL, L"cancel"}};
    std::vector<std::wstring> on;
    for (const auto& [id, name] : buttons) {
        HWND b = GetDlgItem(Sheet(), id);
        if (b && IsWindowVisible(b) && IsWindowEnabled(b))
            on.push_back(name);
    }
    return on;
}

HWND Driver::List() {
    return Control(1004);
}

std::vector<std::pair<std::wstring, bool>> Driver::Items() {
    std::vector<std::pair<std::wstring, bool>> items;
    HWND list = List();
    DWORD_PTR count = 0;
    if (!SendMessageTimeoutW(list, LVM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 5000, &count))
        return items;
    constexpr size_t kChars = 1024;
    RemoteBuffer remote(m_process, sizeof(LVITEMW) + kChars * sizeof(wchar_t));
    if (!remote.ok())
        Fail("cannot allocate memory in the wizard's process");
    for (DWORD_PTR i = 0; i < count; ++i) {
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = reinterpret_cast<LPWSTR>(remote.at(sizeof(LVITEMW)));
        item.cchTextMax = static_cast<int>(kChars);
        remote.Write(0, &item, sizeof item);
        DWORD_PTR length = 0;
        SendMessageTimeoutW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(remote.at(0)),
                            SMTO_NORMAL, 5000, &length);
        std::wstring text(std::min<size_t>(length, kChars - 1), L'\0');
        remote.Read(sizeof(LVITEMW), text.data(), text.size() * sizeof(wchar_t));
        DWORD_PTR state = 0;
        SendMessageTimeoutW(list, LVM_GETITEMSTATE, i, LVIS_STATEIMAGEMASK, SMTO_NORMAL, 5000,
                            &state);
        items.emplace_back(text, (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2));
    }
    return items;
}

void Driver::SetCheck(const std::wstring& text, bool checked) {
    HWND list = List();
    // LVFINDINFOW, then the text it points to, then the LVITEMW of the new state.
    constexpr size_t kTextAt = 64, kItemAt = 2048;
    RemoteBuffer remote(m_process, kItemAt + sizeof(LVITEMW));
    if (!remote.ok())
        Fail("cannot allocate memory in the wizard's process");
    if ((text.size() + 1) * sizeof(wchar_t) > kItemAt - kTextAt)
        Fail("item text too long");
    LVFINDINFOW find{};
    find.flags = LVFI_STRING;
    find.psz = reinterpret_cast<LPCWSTR>(remote.at(kTextAt));
    remote.Write(0, &find, sizeof find);
    remote.Write(kTextAt, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    DWORD_PTR index = static_cast<DWORD_PTR>(-1);
    SendMessageTimeoutW(list, LVM_FINDITEMW, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>(remote.at(0)), SMTO_NORMAL, 5000, &index);
    if (static_cast<int>(index) < 0)
        Fail("no list item \"" + Utf8(text) + "\"");
    LVITEMW item{};
    item.stateMask = LVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
    remote.Write(kItemAt, &item, sizeof item);
    DWORD_PTR ignored;
    SendMessageTimeoutW(list, LVM_SETITEMSTATE, index, reinterpret_cast<LPARAM>(remote.at(kItemAt)),
                        SMTO_NORMAL, 5000, &ignored);
    WaitUntil("the item \"" + Utf8(text) + "\" to be " + (checked ? "checked" : "unchecked"), [&] {
        DWORD_PTR state = 0;
        SendMessageTimeoutW(list, LVM_GETITEMSTATE, index, LVIS_STATEIMAGEMASK, SMTO_NORMAL, 5000,
                            &state);
        return ((state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2)) == checked;
    });
}

std::wstring Driver::Focus() {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(Sheet(), nullptr), &info) || !info.hwndFocus)
        return L"none";
    HWND focus = info.hwndFocus;
    static const std::pair<int, const wchar_t*> buttons[] = {
        {kBack, L"back"}, {kNext, L"next"}, {kFinish, L"finish"}, {IDCANCEL, L"cancel"}};
    if (GetParent(focus) == Sheet()) {
        for (const auto& [id, name] : buttons)
            if (IdOf(focus) == id)
                return name;
    }
    HWND page = CurrentPageWindow();
    if (focus == page)
        return L"page";
    if (page && GetParent(focus) == page)
        return std::to_wstring(IdOf(focus));
    return L"elsewhere:" + ClassOf(focus);
}

std::string Driver::State() {
    if (!m_sheet || !IsWindow(m_sheet))
        return m_sheet ? "the wizard has closed" : "no wizard";
    int page = CurrentPage();
    std::string s = "page=" + std::to_string(page) +
                    "|buttons=" + Utf8(JoinList(EnabledButtons())) + "|focus=" + Utf8(Focus());
    if (page == 109) {
        s += "|text1002=" + Escaped(AskedText(Control(1002)));
        DWORD_PTR sel = 0;
        SendMessageTimeoutW(Control(1002), EM_GETSEL, 0, 0, SMTO_NORMAL, 5000, &sel);
        s += "|sel1002=" + std::to_string(LOWORD(sel)) + "," + std::to_string(HIWORD(sel));
    }
    if (page == 110) {
        std::vector<std::wstring> shown;
        for (const auto& [text, checked] : Items())
            shown.push_back(text + (checked ? L"*" : L""));
        s += "|items=" + Utf8(JoinList(shown));
    }
    return s;
}

void Driver::WaitUntil(const std::string& what, const std::function<bool()>& ready,
                       bool boxesAllowed) {
    DWORD start = GetTickCount();
    DWORD bound = g_timeoutMs;
    for (;;) {
        // The condition first: a box may open as soon as it holds (a failed transfer's
        // over the page that has just been seen, say), and is then the next step's.
        if (ready())
            return;
        if (!boxesAllowed) {
            if (HWND box = OpenBox())
                Fail("a message box opened while waiting for " + what + ": " +
                     Escaped(BoxText(box)));
        }
        if (GetTickCount() - start > bound)
            Fail("waited " + std::to_string(bound / 1000) + " s for " + what);
        Sleep(kPollMs);
    }
}

void Driver::Run(const std::wstring& step) {
    size_t colon = step.find(L':');
    std::wstring verb = step.substr(0, colon);
    std::wstring arg = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
    auto idAndText = [&](int& id, std::wstring& text) {
        size_t eq = arg.find(L'=');
        if (eq == std::wstring::npos)
            Fail("expected <id>=<text>");
        id = _wtoi(arg.substr(0, eq).c_str());
        text = arg.substr(eq + 1);
    };

    if (verb == L"page") {
        int want = _wtoi(arg.c_str());
        WaitUntil("page " + Utf8(arg), [&] { return CurrentPage() == want; });
        Print("arrived|" + Utf8(arg));
    } else if (verb == L"click") {
        int id = arg == L"back"     ? kBack
                 : arg == L"next"   ? kNext
                 : arg == L"finish" ? kFinish
                 : arg == L"cancel" ? IDCANCEL
                                    : 0;
        if (!id)
            Fail("no such button: " + Utf8(arg));
        HWND button = nullptr;
        WaitUntil(Utf8(arg) + " to be enabled", [&] {
            button = GetDlgItem(Sheet(), id);
            return button && IsWindowVisible(button) && IsWindowEnabled(button);
        });
        // Posted: a press that opens a message box must not hold the driver.
        PostMessageW(button, BM_CLICK, 0, 0);
    } else if (verb == L"buttons") {
        std::vector<std::wstring> want = SplitList(arg);
        std::sort(want.begin(), want.end());
        WaitUntil("the buttons " + Utf8(arg), [&] {
            std::vector<std::wstring> on = EnabledButtons();
            std::sort(on.begin(), on.end());
            return on == want;
        });
    } else if (verb == L"settext") {
        int id;
        std::wstring text;
        idAndText(id, text);
        HWND control = Control(id);
        DWORD_PTR ignored;
        if (!SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                                 SMTO_NORMAL, 5000, &ignored))
            Fail("control " + std::to_string(id) + " did not take its text");
    } else if (verb == L"text") {
        int id;
        std::wstring text;
        idAndText(id, text);
        WaitUntil("control " + std::to_string(id) + " to read \"" + Escaped(text) + "\"",
                  [&] { return AskedText(Control(id)) == text; });
    } else if (verb == L"press" || verb == L"checkall") {
        int id = verb == L"checkall" ? 1003 : _wtoi(arg.c_str());
        HWND button = Control(id);
        WaitUntil("button " + std::to_string(id) + " to be enabled",
                  [&] { return IsWindowVisible(button) && IsWindowEnabled(button); });
        PostMessageW(button, BM_CLICK, 0, 0);
    } else if (verb == L"check" || verb == L"uncheck") {
        SetCheck(arg, verb == L"check");
    } else if (verb == L"items") {
        std::vector<std::wstring> want = SplitList(arg);
        std::sort(want.begin(), want.end());
        WaitUntil("the items " + Utf8(arg), [&] {
            std::vector<std::wstring> have;
            for (const auto& item : Items())
                have.push_back(item.first);
            std::sort(have.begin(), have.end());
            return have == want;
        });
    } else if (verb == L"checked") {
        std::vector<std::wstring> want = SplitList(arg);
        std::sort(want.begin(), want.end());
        WaitUntil("the checked items " + Utf8(arg), [&] {
            std::vector<std::wstring> have;
            for (const auto& [text, checked] : Items())
                if (checked)
                    have.push_back(text);
            std::sort(have.begin(), have.end());
            return have == want;
        });
    } else if (verb == L"focus") {
        WaitUntil("the focus on " + Utf8(arg), [&] { return Focus() == arg; });
    } else if (verb == L"box" || verb == L"seebox") {
        HWND box = nullptr;
        Sheet();
        WaitUntil(
            "a message box", [&] { return (box = OpenBox()) != nullptr; }, true);
        std::wstring text = BoxText(box);
        Print("box|" + Escaped(StoredText(box)) + "|" + Escaped(text));
        if (text.find(arg) == std::wstring::npos)
            Fail("the message box does not say \"" + Escaped(arg) + "\"");
        if (verb == L"seebox")
            return; // left open for a key to answer
        HWND ok = GetDlgItem(box, IDOK);
        if (!ok || !IsWindowVisible(ok))
            ok = GetDlgItem(box, IDCANCEL);
        if (!ok)
            Fail("the message box has no OK button");
        PostMessageW(ok, BM_CLICK, 0, 0);
        WaitUntil(
            "the message box to close", [&] { return !IsWindow(box); }, true);
    } else if (verb == L"nobox") {
        Sheet();
        WaitUntil(
            "no message box", [&] { return OpenBox() == nullptr; }, true);
    } else if (verb == L"dump") {
        Sheet();
        Print("state|" + State());
    } else if (verb == L"rect") {
        RECT r{};
        GetWindowRect(Sheet(), &r);
        Print("rect|" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
              std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top));
    } else if (verb == L"pid") {
        Sheet();
        Print("pid|" + std::to_string(m_pid));
    } else if (verb == L"sleep") {
        Sleep(static_cast<DWORD>(_wtoi(arg.c_str())));
    } else if (verb == L"waitexit") {
        if (!m_process)
            Sheet(); // the wizard may already have closed: then its process is known
        WaitUntil("the program to end",
                  [&] { return WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0; });
        DWORD status = 0;
        GetExitCodeProcess(m_process, &status);
        Print("exit|" + std::to_string(status));
        if (!arg.empty() && status != static_cast<DWORD>(_wtoi(arg.c_str())))
            Fail("the program ended with status " + std::to_string(status));
    } else if (verb == L"credential") {
        size_t eq = arg.find(L'='), colon2 = arg.find(L':', eq);
        if (eq == std::wstring::npos || colon2 == std::wstring::npos)
            Fail("expected <target>=<user>:<password>");
        std::wstring target = arg.substr(0, eq), user = arg.substr(eq + 1, colon2 - eq - 1);
        std::wstring password = arg.substr(colon2 + 1);
        CREDENTIALW c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = target.data();
        c.UserName = user.data();
        c.CredentialBlob = reinterpret_cast<BYTE*>(password.data());
        c.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&c, 0))
            Fail("CredWriteW failed: " + std::to_string(GetLastError()));
    } else if (verb == L"nocredential") {
        CredDeleteW(arg.c_str(), CRED_TYPE_GENERIC, 0);
    } else if (verb == L"bar") {
        FollowBar(arg.empty() ? 1001 : _wtoi(arg.c_str()));
    } else {
        Fail("unknown step");
    }
}

// For a benchmark of how closely the bar follows the bytes: each position is
// printed as soon as it is seen, and the reader times the line's arrival. Asking
// makes the bar take the position the worker last stored (the layer's frame timer
// would within 16 ms), so what is measured is the position the bar holds.
void Driver::FollowBar(int id) {
    HWND bar = Control(id);
    int page = CurrentPage();
    LRESULT last = -1;
    DWORD start = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(m_process, 2) == WAIT_OBJECT_0) {
            DWORD status = 0;
            GetExitCodeProcess(m_process, &status);
            Print("exit|" + std::to_string(status));
            return;
        }
        DWORD_PTR pos = 0, upper = 0;
        if (IsWindow(bar) && SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_NORMAL, 1000, &pos) &&
            static_cast<LRESULT>(pos) != last) {
            last = static_cast<LRESULT>(pos);
            SendMessageTimeoutW(bar, PBM_GETRANGE, FALSE, 0, SMTO_NORMAL, 1000, &upper);
            Print("bar|" + std::to_string(pos) + "|" + std::to_string(upper));
        }
        // Once the wizard has closed, only the process's end is waited for.
        int now = page;
        try {
            if (IsWindow(m_sheet) && IsWindow(bar))
                now = CurrentPage();
        } catch (const Failure&) {
            // closed between the look and the question
        }
        if (now != page) {
            Print("barpage|" + std::to_string(now));
            return;
        }
        if (GetTickCount() - start > g_timeoutMs)
            Fail("the bar was followed for " + std::to_string(g_timeoutMs / 1000) + " s");
    }
}

std::string Driver::Describe() {
    try {
        return State();
    } catch (const Failure& f) {
        return f.why;
    }
}

// What the desktop shows: the wizard's state, any box, the top-level windows.
void PrintWhatWasSeen(Driver& driver) {
    Print("saw|" + driver.Describe());
    for (HWND h : TopLevelWindows()) {
        if (!IsWindowVisible(h))
            continue;
        std::string line = "saw|window|" + Utf8(ClassOf(h)) + "|" + Escaped(StoredText(h)) +
                           "|pid " + std::to_string(ProcessOf(h));
        for (HWND c : Children(h)) {
            if ((IdOf(c) & 0xFFFF) == kBoxTextId && SameText(ClassOf(c), L"Static"))
                line += "|text " + Escaped(StoredText(c));
        }
        Print(line);
    }
}

std::vector<std::wstring> StepsFromFile(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in)
        throw Failure{"cannot read " + Utf8(path)};
    std::vector<std::wstring> steps;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            steps.push_back(Wide(line));
    }
    return steps;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> steps;
    std::vector<std::wstring> files;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--timeout" && i + 1 < argc)
            g_timeoutMs = static_cast<DWORD>(_wtoi(argv[++i])) * 1000;
        else if (a == L"--not-pid" && i + 1 < argc)
            g_notPid = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (a == L"--steps" && i + 1 < argc)
            files.push_back(argv[++i]);
        else
            steps.push_back(a);
    }
    Driver driver;
    std::string current;
    try {
        for (const auto& f : files) {
            std::vector<std::wstring> more = StepsFromFile(f);
            steps.insert(steps.end(), more.begin(), more.end());
        }
        for (const auto& step : steps) {
            current = Utf8(step);
            Print("step|" + current);
            driver.Run(step);
        }
    } catch (const Failure& f) {
        Print("fail|" + current + "|" + f.why);
        PrintWhatWasSeen(driver);
        return 1;
    }
    return 0;
}
