// Inside the window layer: native windows (a handle, a Qt widget, the control's
// default behaviour), the handle table, and the user-interface thread's queue.
#pragma once

#include "afxwin.h"
#include "ui-internal.h"

#include <QFont>
#include <QString>
#include <functional>
#include <memory>

class QColor;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace lw::ui {

enum class Kind { Sheet, Page, Static, Edit, Button, Progress, ListView };

// What the layer keeps for one window. Created and destroyed on the UI thread;
// the table may be read from any thread under its lock.
class NativeWindow {
public:
    NativeWindow(Kind kind, QWidget* widget, int id) : kind(kind), id(id), widget(widget) {}
    virtual ~NativeWindow() = default;

    // The control's own handling of a message nobody else handled.
    virtual LRESULT DefProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Messages a control answers on any thread without a round trip (the progress bar).
    virtual bool HandlesOffThread(UINT) const { return false; }

    Kind kind;
    int id;
    QWidget* widget;
    HWND handle = nullptr;
    HWND parent = nullptr;
    CWnd* attached = nullptr;
    HFONT font = nullptr;
    std::vector<HWND> children;
    // The object GetDlgItem hands out for a control that has none of its own.
    std::unique_ptr<CWnd> wrapper;
};

// Registers a window; it gets a handle that is never reused.
HWND Register(std::unique_ptr<NativeWindow> window, HWND parent);
// Unregisters a window and all its descendants (their widgets are left to Qt).
void DestroyTree(HWND hwnd);
// UI thread only: the window or null.
NativeWindow* Lookup(HWND hwnd);
// Delivers a message on the UI thread: the attached object's WindowProc, else the default.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// UI thread: waits for every thread started with AfxBeginThread, still running
// cross-thread calls meanwhile.
void WaitForWorkerThreads();

// UI thread, on a termination request: closes the message boxes and pickers open
// above the running wizard, then, once the thread is back in the wizard's own loop,
// closes the wizard as its close box does. Without a running wizard, the next one
// closes as soon as it is shown.
void CloseWizardForTermination();

// UI thread, the display gone from under the running wizard (the process ends next):
// every created page's cancel handling runs, as after Cancel, without touching a
// window; on the page that offers Finish nothing is undone. Without a running wizard,
// or once it has finished, it does nothing.
void EndWizardWithoutDisplay();

// UI thread, once a message box above the running wizard is answered: the wizard is
// the active window again, with the focus on `before` (the control that had it when
// the box opened) if it can still take it, else on the current page's focus target
// (its first tab stop, the default button, or a control that may hold it: the
// progress bar; Cancel never). Keys and a screen reader then find a control.
void FocusBackIntoWizard(QWidget* before);

// CWnd::SetFocus calls so far, and the window of the latest (UI thread): the sheet
// compares them across a page's activation to learn whether the page chose its focus.
unsigned FocusRequests();
HWND LastFocusRequest();

// ---- Accessibility (access-qt.cpp), UI thread only ----
// Puts the layer's filter in front of the platform's accessibility bridge, once.
void InstallAccessibility();
// The list view control's list: its rows are told to assistive technologies as
// check boxes (or plain items), each with its state.
void MarkCheckList(QTreeWidget* tree);
// Tells assistive technologies of a row's new check state, of the row that became
// current (while the list has the focus), and forgets a row about to be deleted.
void ListItemCheckChanged(QTreeWidget* tree, QTreeWidgetItem* item);
void ListCurrentItemChanged(QTreeWidget* tree, QTreeWidgetItem* item);
void ListItemRemoved(QTreeWidget* tree, QTreeWidgetItem* item);
// A page change moves the focus several times on its way (the old page hides, the
// buttons change, the new page takes it): the focus events of `window` are held
// back from HoldFocusEvents until AnnounceFocus, which sends one for the widget that
// holds the focus then, when the window is active.
void HoldFocusEvents(QWidget* window);
void AnnounceFocus(QWidget* window);

// Fonts the layer hands out as HFONT.
HFONT RegisterFont(const QFont& font);
bool LookupFont(HFONT handle, QFont* font);
void ReleaseFont(HFONT handle);
HFONT DialogFontHandle();
QFont DialogFont();

// Text conversions at the Qt boundary. ToQt and FromQt are exact inverses, lone
// surrogates included, so a path shown in a field reads back as the same bytes.
// ForDisplay and ToQtDisplay give text for people: "\r\n" becomes a line break and
// a lone surrogate the replacement character.
QString ToQt(const wchar_t* text);
QString ForDisplay(QString text);
QString ToQtDisplay(const wchar_t* text);
CString FromQt(const QString& text);

// Dialog templates from res/templates.json.
struct ControlTemplate {
    QString kind; // static, edit, button, progress, listview
    int id = -1;
    QString text;
    int x = 0, y = 0, cx = 0, cy = 0;
    QString align; // left, center
    bool border = false;
    bool tabStop = false;
    QString accessibleName;
};
struct DialogTemplate {
    int id = 0;
    QString caption;
    int cx = 0, cy = 0;
    std::vector<ControlTemplate> controls;
};
const DialogTemplate* FindTemplate(int id);
// Dialog units to pixels with the dialog font's base units.
int DluX(int dlu);
int DluY(int dlu);

// Creates the page's window and its controls from the template, as a child of `parent`.
HWND CreatePageWindow(const DialogTemplate& tmpl, QWidget* parent, HWND parentHandle);

// UI thread: makes the layer's style the application's, over the desktop's own
// style; from then on check boxes, the progress bar and disabled labels keep
// enough contrast under any palette. Safe to call again.
void UseLayerStyle();
// The contrast ratio of two colours by relative luminance, 1 (none) to 21.
double ContrastRatio(const QColor& a, const QColor& b);
// The room a push button keeps on each side of its label, in pixels.
int ButtonPadding(const QWidget* button);
// Sets `font` on the button, narrowed a little where the label would not fit
// between its paddings at the button's present width.
void FitButtonLabel(QPushButton* button, const QFont& font);

} // namespace lw::ui
