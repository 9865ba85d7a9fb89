// Handles, message delivery across threads, message maps and CWnd.
#include "shutdown.h"
#include "ui-qt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lw::ui {

namespace {

// The state below is shared with worker threads, which may still run while exit()
// destroys static objects (the display lost: Qt ends the process from inside its
// event loop). It is therefore made once and never destroyed: a destroyed condition
// variable with a waiter blocks exit for ever, a destroyed table crashes it.
template <class T> T& Immortal() {
    static T* object = new T;
    return *object;
}

// ---- The handle table ----
struct HandleTable {
    std::shared_mutex mutex;
    std::unordered_map<HWND, std::unique_ptr<NativeWindow>> windows;
    std::uintptr_t nextHandle = 0x10000;
};
HandleTable& Table() {
    return Immortal<HandleTable>();
}

// ---- Cross-thread calls and worker threads ----
struct CrossCall {
    std::function<LRESULT()> fn;
    LRESULT result = 0;
    bool done = false;
};
struct CallQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<CrossCall>> calls;
    int runningThreads = 0;
    // Started workers not yet joined, and those of them whose procedure has ended.
    // Joined, not only counted: a thread's own teardown (thread-local destructors,
    // the thread data Qt and the libraries keep for it) runs after its procedure, and
    // must not meet the exit routines and static destructors that follow the wizard.
    // A worker that ends while the wizard runs is joined soon after, so that none is
    // left unjoined when the process ends by another way (the fatal box).
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ended;
    // Set when the process ends while the user-interface thread can no longer run
    // calls: waiting and later calls return 0 at once.
    bool uiGone = false;
};
CallQueue& Queue() {
    return Immortal<CallQueue>();
}
thread_local bool t_workerThread = false;

constexpr QEvent::Type kPostedMessage = static_cast<QEvent::Type>(QEvent::User + 101);
constexpr QEvent::Type kDrainQueue = static_cast<QEvent::Type>(QEvent::User + 102);
constexpr QEvent::Type kJoinEndedWorkers = static_cast<QEvent::Type>(QEvent::User + 103);

struct PostedMessageEvent : QEvent {
    PostedMessageEvent(HWND h, UINT m, WPARAM w, LPARAM l)
        : QEvent(kPostedMessage), hwnd(h), message(m), wParam(w), lParam(l) {}
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

void DrainQueue();
void JoinEndedWorkers();

// Receives posted messages and cross-thread calls on the UI thread, in the order sent.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == kPostedMessage) {
            auto* pm = static_cast<PostedMessageEvent*>(e);
            Dispatch(pm->hwnd, pm->message, pm->wParam, pm->lParam);
            return true;
        }
        if (e->type() == kDrainQueue) {
            DrainQueue();
            return true;
        }
        if (e->type() == kJoinEndedWorkers) {
            JoinEndedWorkers();
            return true;
        }
        return QObject::event(e);
    }
};

Dispatcher* TheDispatcher() {
    // Created on first use from the UI thread, and moved there if needed.
    static Dispatcher* d = [] {
        auto* dispatcher = new Dispatcher;
        if (QCoreApplication::instance())
            dispatcher->moveToThread(QCoreApplication::instance()->thread());
        return dispatcher;
    }();
    return d;
}

void DrainQueue() {
    CallQueue& q = Queue();
    for (;;) {
        std::shared_ptr<CrossCall> call;
        {
            std::lock_guard lock(q.mutex);
            if (q.calls.empty())
                return;
            call = q.calls.front();
            q.calls.pop_front();
        }
        LRESULT r = call->fn();
        {
            std::lock_guard lock(q.mutex);
            call->result = r;
            call->done = true;
        }
        q.cv.notify_all();
    }
}

} // namespace

LRESULT NativeWindow::DefProc(UINT, WPARAM, LPARAM) {
    return 0;
}

HWND Register(std::unique_ptr<NativeWindow> window, HWND parent) {
    HandleTable& t = Table();
    std::unique_lock lock(t.mutex);
    HWND h = reinterpret_cast<HWND>(t.nextHandle);
    t.nextHandle += 4;
    window->handle = h;
    window->parent = parent;
    if (!window->font)
        window->font = DialogFontHandle();
    if (parent) {
        auto it = t.windows.find(parent);
        if (it != t.windows.end())
            it->second->children.push_back(h);
    }
    t.windows.emplace(h, std::move(window));
    return h;
}

void DestroyTree(HWND hwnd) {
    std::vector<std::unique_ptr<NativeWindow>> doomed;
    {
        HandleTable& t = Table();
        std::unique_lock lock(t.mutex);
        std::vector<HWND> stack{hwnd};
        while (!stack.empty()) {
            HWND h = stack.back();
            stack.pop_back();
            auto it = t.windows.find(h);
            if (it == t.windows.end())
                continue;
            for (HWND c : it->second->children)
                stack.push_back(c);
            doomed.push_back(std::move(it->second));
            t.windows.erase(it);
        }
    }
    // Destroyed outside the lock: a control's destructor may stop its timers.
    doomed.clear();
}

NativeWindow* Lookup(HWND hwnd) {
    HandleTable& t = Table();
    std::shared_lock lock(t.mutex);
    auto it = t.windows.find(hwnd);
    return it == t.windows.end() ? nullptr : it->second.get();
}

LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    NativeWindow* w = Lookup(hwnd);
    if (!w)
        return 0;
    if (w->attached)
        return w->attached->WindowProc(message, wParam, lParam);
    return w->DefProc(message, wParam, lParam);
}

bool IsUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

LRESULT CallOnUiThread(const std::function<LRESULT()>& fn) {
    if (IsUiThread())
        return fn();
    if (!QCoreApplication::instance())
        return 0;
    CallQueue& q = Queue();
    auto call = std::make_shared<CrossCall>();
    call->fn = fn;
    {
        std::lock_guard lock(q.mutex);
        if (q.uiGone)
            return 0;
        q.calls.push_back(call);
    }
    q.cv.notify_all(); // wakes WaitForWorkerThreads
    QCoreApplication::postEvent(TheDispatcher(), new QEvent(kDrainQueue));
    std::unique_lock lock(q.mutex);
    q.cv.wait(lock, [&] { return call->done || q.uiGone; });
    return call->done ? call->result : 0;
}

namespace {
// Joins the workers whose procedure has ended (all but the calling thread); each
// join waits only for that thread's own teardown.
void JoinEndedWorkers(std::unique_lock<std::mutex>& lock) {
    CallQueue& q = Queue();
    std::vector<std::thread> joinable;
    for (auto it = q.threads.begin(); it != q.threads.end();) {
        auto ended = std::find(q.ended.begin(), q.ended.end(), it->get_id());
        if (ended == q.ended.end() || it->get_id() == std::this_thread::get_id()) {
            ++it;
            continue;
        }
        q.ended.erase(ended);
        joinable.push_back(std::move(*it));
        it = q.threads.erase(it);
    }
    lock.unlock();
    for (std::thread& t : joinable)
        t.join();
    lock.lock();
}

void JoinEndedWorkers() {
    std::unique_lock lock(Queue().mutex);
    JoinEndedWorkers(lock);
}
} // namespace

void KeepWorkerThread(std::thread thread) {
    CallQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    try {
        q.threads.push_back(std::move(thread));
    } catch (const std::bad_alloc&) {
        thread.detach(); // counted all the same, so still waited for
    }
}

void WaitForWorkerThreads() {
    CallQueue& q = Queue();
    for (;;) {
        DrainQueue();
        std::unique_lock lock(q.mutex);
        if (q.runningThreads != 0)
            q.cv.wait(lock, [&] { return q.runningThreads == 0 || !q.calls.empty(); });
        if (q.runningThreads == 0 && q.calls.empty()) {
            JoinEndedWorkers(lock);
            return;
        }
    }
}

namespace {

// Runs when exit() begins after a worker thread was started: normally after the
// wizard has closed and waited for its threads, so it finds nothing to do. When the
// process is ended from inside the event loop instead (Qt does so when the display
// goes away), the user-interface thread will never run another call: the workers'
// calls are answered with 0, a transfer is asked to stop, and the workers get a
// short while to finish before the exit routines (the archive's removal) and the
// static destructors run. Nothing here waits for the user-interface thread.
void ReleaseWorkersAtExit() {
    CallQueue& q = Queue();
    {
        std::lock_guard lock(q.mutex);
        q.uiGone = true;
    }
    q.cv.notify_all();
    lw::RequestCancel();
    std::unique_lock lock(q.mutex);
    int self = t_workerThread ? 1 : 0;
    // Workers still running after the wait are left as they are: the process ends
    // under them, as it would have without this routine.
    q.cv.wait_for(lock, std::chrono::seconds(3), [&] { return q.runningThreads <= self; });
    JoinEndedWorkers(lock);
}

} // namespace

void ThreadStarted() {
    // Registered after the exit routines the program has registered so far (the
    // archive's removal comes just before the first worker), so it runs before them.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(ReleaseWorkersAtExit); });
    CallQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    ++q.runningThreads;
}

void MarkWorkerThread() {
    t_workerThread = true;
}

void ThreadEnded() {
    CallQueue& q = Queue();
    bool uiGone = false;
    {
        // Notified under the lock: once the waiter sees the count drop, this thread
        // no longer touches the condition variable.
        std::lock_guard lock(q.mutex);
        --q.runningThreads;
        q.ended.push_back(std::this_thread::get_id());
        uiGone = q.uiGone;
        q.cv.notify_all();
    }
    // The user-interface thread joins this one once it is gone.
    if (!uiGone && QCoreApplication::instance())
        QCoreApplication::postEvent(TheDispatcher(), new QEvent(kJoinEndedWorkers));
}

// ---- Fonts ----
namespace {
std::mutex g_fontMutex;
std::unordered_map<HFONT, QFont> g_fonts;
std::uintptr_t g_nextFont = 0x1000;
} // namespace

HFONT RegisterFont(const QFont& font) {
    std::lock_guard lock(g_fontMutex);
    HFONT h = reinterpret_cast<HFONT>(g_nextFont);
    g_nextFont += 4;
    g_fonts.emplace(h, font);
    return h;
}

bool LookupFont(HFONT handle, QFont* font) {
    std::lock_guard lock(g_fontMutex);
    auto it = g_fonts.find(handle);
    if (it == g_fonts.end())
        return false;
    *font = it->second;
    return true;
}

void ReleaseFont(HFONT handle) {
    std::lock_guard lock(g_fontMutex);
    g_fonts.erase(handle);
}

QFont DialogFont() {
    return QApplication::font();
}

HFONT DialogFontHandle() {
    static HFONT h = RegisterFont(DialogFont());
    return h;
}

// Through UTF-16 units, never QString's own UCS-4 conversions, which may turn a
// lone surrogate (an escaped byte of a file name) into U+FFFD.
QString ToQt(const wchar_t* text) {
    if (!text)
        return QString();
    std::u16string units = lw::ToUtf16(text);
    return QString(reinterpret_cast<const QChar*>(units.data()),
                   static_cast<qsizetype>(units.size()));
}

QString ForDisplay(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A lone surrogate has no glyph: people see the replacement character.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

QString ToQtDisplay(const wchar_t* text) {
    return ForDisplay(ToQt(text));
}

CString FromQt(const QString& text) {
    return CString(lw::FromUtf16(std::u16string_view(
        reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()))));
}

} // namespace lw::ui

using namespace lw::ui;

// ---- Messages ----
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!QCoreApplication::instance())
        return FALSE;
    {
        std::shared_lock lock(Table().mutex);
        if (!Table().windows.count(hwnd)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    QCoreApplication::postEvent(TheDispatcher(),
                                new PostedMessageEvent(hwnd, message, wParam, lParam));
    return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsUiThread())
        return Dispatch(hwnd, message, wParam, lParam);
    {
        // Controls that keep their state in atomics answer here, under the table's
        // lock, so the window cannot be destroyed meanwhile.
        HandleTable& t = Table();
        std::shared_lock lock(t.mutex);
        auto it = t.windows.find(hwnd);
        if (it == t.windows.end())
            return 0;
        if (it->second->HandlesOffThread(message))
            return it->second->DefProc(message, wParam, lParam);
    }
    return CallOnUiThread([=] { return Dispatch(hwnd, message, wParam, lParam); });
}

BOOL IsWindow(HWND hwnd) {
    HandleTable& t = Table();
    std::shared_lock lock(t.mutex);
    return t.windows.count(hwnd) ? TRUE : FALSE;
}

// ---- CWnd ----
CWnd* CWnd::FromHandle(HWND hwnd) {
    NativeWindow* w = Lookup(hwnd);
    return w ? w->attached : nullptr;
}

BOOL CWnd::Attach(HWND hwnd) {
    NativeWindow* w = Lookup(hwnd);
    if (!w)
        return FALSE;
    w->attached = this;
    m_hWnd = hwnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h && IsUiThread()) {
        if (NativeWindow* w = Lookup(h); w && w->attached == this)
            w->attached = nullptr;
    }
    // The handle value stays: a window that is gone answers nothing, and handles are never reused.
    return h;
}

CWnd* CWnd::GetParent() const {
    NativeWindow* w = Lookup(m_hWnd);
    return w ? FromHandle(w->parent) : nullptr;
}

CWnd* CWnd::GetDlgItem(int id) const {
    NativeWindow* w = Lookup(m_hWnd);
    if (!w)
        return nullptr;
    for (HWND c : w->children) {
        NativeWindow* child = Lookup(c);
        if (child && child->id == id) {
            // A control without an object of its own gets a permanent one, as the framework does.
            if (!child->attached) {
                child->wrapper = std::make_unique<CWnd>();
                child->wrapper->Attach(c);
            }
            return child->attached;
        }
    }
    return nullptr;
}

int CWnd::GetDlgCtrlID() const {
    NativeWindow* w = Lookup(m_hWnd);
    return w ? w->id : 0;
}

void CWnd::SetWindowText(LPCWSTR text) {
    SendMessageW(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : L""));
}

void CWnd::GetWindowText(CString& text) const {
    int n = static_cast<int>(SendMessageW(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
    wchar_t* buf = text.GetBuffer(n + 1);
    SendMessageW(m_hWnd, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(buf));
    text.ReleaseBuffer();
}

int CWnd::GetWindowTextLength() const {
    return static_cast<int>(SendMessageW(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
}

void CWnd::SetDlgItemText(int id, LPCWSTR text) {
    if (CWnd* item = GetDlgItem(id))
        item->SetWindowText(text);
}

BOOL CWnd::EnableWindow(BOOL enable) {
    NativeWindow* w = Lookup(m_hWnd);
    if (!w)
        return FALSE;
    BOOL wasDisabled = !w->widget->isEnabled();
    w->widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    NativeWindow* w = Lookup(m_hWnd);
    return w && w->widget->isEnabled();
}

namespace {
unsigned g_focusRequests = 0;
HWND g_lastFocusRequest = nullptr;
} // namespace

unsigned lw::ui::FocusRequests() {
    return g_focusRequests;
}

HWND lw::ui::LastFocusRequest() {
    return g_lastFocusRequest;
}

CWnd* CWnd::SetFocus() {
    NativeWindow* w = Lookup(m_hWnd);
    if (!w)
        return nullptr;
    CWnd* previous = nullptr;
    if (QWidget* focus = QApplication::focusWidget()) {
        HandleTable& t = Table();
        std::shared_lock lock(t.mutex);
        for (const auto& [handle, window] : t.windows)
            if (window->widget == focus)
                previous = window->attached;
    }
    ++g_focusRequests;
    g_lastFocusRequest = m_hWnd;
    // A control of a page not shown yet may not take the focus until it is: the
    // sheet gives it again once the page is shown.
    w->widget->setFocus(Qt::OtherFocusReason);
    return previous;
}

void CWnd::GetClientRect(RECT* rect) const {
    NativeWindow* w = Lookup(m_hWnd);
    *rect = RECT{0, 0, 0, 0};
    if (w) {
        QRect r = w->widget->contentsRect();
        rect->right = r.width();
        rect->bottom = r.height();
    }
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
    SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr),
                 redraw);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    NativeWindow* w = Lookup(m_hWnd);
    return w ? w->DefProc(message, wParam, lParam) : 0;
}

QWidget* CWnd::Widget() const {
    NativeWindow* w = Lookup(m_hWnd);
    return w ? w->widget : nullptr;
}

// ---- Fonts ----
int GetObjectW(HGDIOBJ object, int size, void* out) {
    QFont font;
    if (!LookupFont(static_cast<HFONT>(object), &font) || !out ||
        size < static_cast<int>(sizeof(LOGFONTW)))
        return 0;
    LOGFONTW lf{};
    QFontInfo info(font);
    lf.lfHeight = -info.pixelSize();
    lf.lfWeight = font.weight() >= QFont::Bold ? 700 : FW_NORMAL;
    lf.lfItalic = font.italic();
    lf.lfCharSet = DEFAULT_CHARSET;
    std::wstring face = font.family().toStdWString();
    std::size_t n = std::min<std::size_t>(face.size(), LF_FACESIZE - 1);
    std::wmemcpy(lf.lfFaceName, face.c_str(), n);
    lf.lfFaceName[n] = L'\0';
    *static_cast<LOGFONTW*>(out) = lf;
    return static_cast<int>(sizeof(LOGFONTW));
}

BOOL CFont::CreatePointFont(int pointSize, LPCWSTR faceName, CDC*) {
    QFont font(ToQt(faceName));
    font.setPointSizeF(pointSize / 10.0);
    font.setWeight(QFont::Normal); // FW_DONTCARE draws at the normal weight
    m_hObject = RegisterFont(font);
    return TRUE;
}

CFont::~CFont() {
    if (m_hObject)
        ReleaseFont(m_hObject);
}
