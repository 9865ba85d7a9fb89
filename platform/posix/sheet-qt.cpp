// Property pages and the wizard sheet: the page area, "< Back", "Next >" or
// "Finish", "Cancel"; pages created on first activation; PSM_SETWIZBUTTONS and
// PSM_PRESSBUTTON with the timing the pages rely on.
#include "shutdown.h"
#include "ui-qt.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <utility>

using namespace lw::ui;

// What the sheet's own code does for the program's end, past the wizard's window.
struct SheetAccess {
    static bool ShowsFinish(const CPropertySheet* sheet) {
        return (sheet->m_buttons & PSWIZB_FINISH) != 0;
    }
    static void PressFinish(CPropertySheet* sheet) { sheet->Finish(); }
    static QWidget* DefaultButton(const CPropertySheet* sheet);
    static const std::vector<CPropertyPage*>& Pages(const CPropertySheet* sheet) {
        return sheet->m_pages;
    }
};

// ---- The sheet's window ----
namespace {

class SheetDialog : public QDialog {
public:
    explicit SheetDialog(CPropertySheet* sheet) : m_sheet(sheet) {}
    std::function<void()> onCancel;

    void reject() override {
        // Escape and the close box cancel the wizard the way the Cancel button does.
        if (onCancel)
            onCancel();
    }

protected:
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        reject();
    }

private:
    CPropertySheet* m_sheet;
};

// The sheet's own message: the focus for the page just made current. Posted, so it
// comes after what the page posted while it was activated (its buttons, its text).
constexpr UINT kApplyPageFocus = WM_USER + 0x200;

// The page's first control, in template order, that is visible, enabled and whose
// focus policy has `how`; null when it has none.
QWidget* FirstControlWith(CPropertyPage* page, Qt::FocusPolicy how) {
    NativeWindow* w = page ? Lookup(page->m_hWnd) : nullptr;
    if (!w)
        return nullptr;
    for (HWND h : w->children) {
        NativeWindow* c = Lookup(h);
        if (c && c->widget->isVisibleTo(w->widget) && c->widget->isEnabled() &&
            (c->widget->focusPolicy() & how))
            return c->widget;
    }
    return nullptr;
}

// The page's first control that Tab stops at and that can take the focus now.
QWidget* FirstTabStop(CPropertyPage* page) {
    return FirstControlWith(page, Qt::TabFocus);
}

// On a page without a tab stop: its first control that may hold the focus all the
// same (the Download page's progress bar), so that the focus rests on the page and
// not on Cancel, where Enter would undo the run; null when it has none.
QWidget* FirstFocusHolder(CPropertyPage* page) {
    return FirstControlWith(page, Qt::ClickFocus);
}

// Focus as Tab brings it to a control: an edit field's whole text selected, so that
// typing replaces it; a list with a current item, so that Space acts on one.
void FocusAsByTab(QWidget* w) {
    w->setFocus(Qt::TabFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->selectAll();
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
        QAbstractItemModel* model = view->model();
        if (!view->currentIndex().isValid() && model && model->rowCount() > 0)
            view->selectionModel()->setCurrentIndex(model->index(0, 0),
                                                    QItemSelectionModel::NoUpdate);
    }
}

class SheetWindow : public NativeWindow {
public:
    explicit SheetWindow(QWidget* dialog) : NativeWindow(Kind::Sheet, dialog, 0) {}
};

// The wizard whose loop runs now, for a termination request (UI thread only).
struct RunningWizard {
    SheetDialog* dialog = nullptr;
    CPropertySheet* sheet = nullptr;
    int loopLevel = 0; // the event-loop level of the wizard's own loop
    bool closePending = false;
    bool finishing = false; // Finish was accepted: nothing is undone any more
    std::size_t resets = 0; // the pages, in order, whose cancel handling has begun
};
RunningWizard g_running;

void CloseWhenBackInWizardLoop() {
    if (!g_running.dialog)
        return;
    // A box or picker above the wizard is answered as its Cancel (a box's OK); the code
    // that opened it goes on, and the wizard closes only once that code has returned
    // to the wizard's own loop, so that no page is cancelled in the middle of a handler.
    bool above = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog != g_running.dialog && dialog->isVisible()) {
            dialog->reject();
            above = true;
        }
    }
    if (above || QThread::currentThread()->loopLevel() > g_running.loopLevel) {
        QTimer::singleShot(20, g_running.dialog, &CloseWhenBackInWizardLoop);
        return;
    }
    // The installation is complete once Finish is offered: it ends as Finish does.
    if (SheetAccess::ShowsFinish(g_running.sheet))
        SheetAccess::PressFinish(g_running.sheet);
    else
        g_running.dialog->reject(); // as the close box
}

} // namespace

void lw::ui::CloseWizardForTermination() {
    if (!g_running.dialog) {
        g_running.closePending = true;
        return;
    }
    CloseWhenBackInWizardLoop();
}

void lw::ui::FocusBackIntoWizard(QWidget* before) {
    SheetDialog* dialog = g_running.dialog;
    if (!dialog)
        return;
    auto usable = [&](QWidget* w) {
        return w && w->window() == dialog && w->isVisible() && w->isEnabled();
    };
    dialog->activateWindow();
    // Where the user had put it, Cancel too; the sheet's own choice is never Cancel.
    if (usable(before)) {
        before->setFocus(Qt::OtherFocusReason);
        return;
    }
    // That control went away meanwhile: the page's focus target, as on its arrival.
    CPropertyPage* page = g_running.sheet->GetActivePage();
    QWidget* next = SheetAccess::DefaultButton(g_running.sheet);
    if (QWidget* first = FirstTabStop(page))
        FocusAsByTab(first);
    else if (usable(next))
        next->setFocus(Qt::TabFocusReason);
    else if (QWidget* holder = FirstFocusHolder(page))
        holder->setFocus(Qt::OtherFocusReason);
}

void lw::ui::EndWizardWithoutDisplay() {
    RunningWizard& running = g_running;
    if (!running.dialog || running.finishing || SheetAccess::ShowsFinish(running.sheet))
        return;
    // The pages' cancel handling works on files and the store alone, so it runs with
    // the windows gone. A cancel already under way goes on after the page it was in.
    const std::vector<CPropertyPage*>& pages = SheetAccess::Pages(running.sheet);
    while (running.resets < pages.size()) {
        CPropertyPage* page = pages[running.resets++];
        if (IsWindow(page->m_hWnd))
            page->OnReset();
    }
}

struct CPropertySheet::Impl {
    SheetDialog* dialog = nullptr;
    QWidget* pageArea = nullptr;
    QPushButton* back = nullptr;
    QPushButton* next = nullptr;
    QPushButton* finish = nullptr;
    QPushButton* cancel = nullptr;
    int margin = 0;
};

QWidget* SheetAccess::DefaultButton(const CPropertySheet* sheet) {
    if (!sheet->m_impl)
        return nullptr;
    return (sheet->m_buttons & PSWIZB_FINISH) ? sheet->m_impl->finish : sheet->m_impl->next;
}

CPropertySheet::CPropertySheet() = default;

CPropertySheet::~CPropertySheet() {
    delete m_impl;
}

LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case PSM_SETWIZBUTTONS:
        ApplyButtons(static_cast<DWORD>(lParam));
        return 0;
    case kApplyPageFocus:
        ApplyPageFocus(static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
        return 0;
    case PSM_PRESSBUTTON:
        switch (static_cast<int>(wParam)) {
        case PSBTN_BACK:
            Back();
            break;
        case PSBTN_NEXT:
            Next();
            break;
        case PSBTN_FINISH:
            Finish();
            break;
        case PSBTN_CANCEL:
            Cancel();
            break;
        default:
            return FALSE;
        }
        return TRUE;
    default:
        return CWnd::WindowProc(message, wParam, lParam);
    }
}

void CPropertySheet::ApplyButtons(DWORD flags) {
    m_buttons = flags;
    if (!m_impl || !m_impl->dialog)
        return;
    // Hiding or disabling the focused button moves the focus on by itself (to Cancel,
    // say, where Enter would then cancel): note where it was first.
    QWidget* focus = QApplication::focusWidget();
    bool finish = (flags & PSWIZB_FINISH) != 0;
    m_impl->back->setEnabled((flags & PSWIZB_BACK) != 0);
    m_impl->next->setVisible(!finish);
    m_impl->next->setEnabled((flags & PSWIZB_NEXT) != 0);
    m_impl->finish->setVisible(finish);
    m_impl->finish->setEnabled(finish);
    QPushButton* def = finish ? m_impl->finish : m_impl->next;
    def->setDefault(true);
    (finish ? m_impl->next : m_impl->finish)->setDefault(false);
    // A focused button that went away hands the focus to the default button; when that
    // is disabled, to the page's first control, never to Cancel, where a second Enter
    // would undo the run. With neither, Enter does nothing and Escape still cancels.
    if (focus && focus->isEnabled() && focus->isVisible())
        return;
    if (def->isEnabled()) {
        def->setFocus();
        return;
    }
    if (QWidget* first = FirstTabStop(GetActivePage())) {
        first->setFocus(Qt::TabFocusReason);
        return;
    }
    if (QWidget* holder = FirstFocusHolder(GetActivePage())) {
        holder->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget* current = QApplication::focusWidget();
    if (current && current->window() == m_impl->dialog)
        current->clearFocus();
}

// As the platform's wizard does when a page becomes current: the focus goes to the
// page's first tab stop, else to the default button, else to a control that may
// hold it though no tab stop (the progress bar), never to Cancel. A page that
// set the focus itself while it was activated (or in what it posted meanwhile)
// keeps its choice, given again now that the page is shown.
void CPropertySheet::ApplyPageFocus(unsigned activation, unsigned focusRequests) {
    if (!m_impl || !m_impl->dialog || activation != m_activation)
        return; // another page has become current since
    [&] {
        if (FocusRequests() != focusRequests) {
            NativeWindow* chosen = Lookup(LastFocusRequest());
            if (chosen && chosen->widget->isVisible() && chosen->widget->isEnabled() &&
                QApplication::focusWidget() != chosen->widget)
                chosen->widget->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (QWidget* first = FirstTabStop(GetActivePage())) {
            FocusAsByTab(first);
            return;
        }
        QPushButton* def = (m_buttons & PSWIZB_FINISH) ? m_impl->finish : m_impl->next;
        if (def->isEnabled() && def->isVisible()) {
            def->setFocus(Qt::TabFocusReason);
            return;
        }
        if (QWidget* holder = FirstFocusHolder(GetActivePage())) {
            holder->setFocus(Qt::OtherFocusReason);
            return;
        }
        // Nothing to take it: the focus stays off Cancel and off the hidden page.
        QWidget* current = QApplication::focusWidget();
        if (current && current->window() == m_impl->dialog &&
            (current == m_impl->cancel || !current->isVisible()))
            current->clearFocus();
    }();
    // Where the focus has come to rest is what a screen reader hears, once.
    AnnounceFocus(m_impl->dialog);
}

bool CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount() || !m_impl)
        return false;
    CPropertyPage* page = m_pages[static_cast<std::size_t>(index)];
    if (!IsWindow(page->m_hWnd)) {
        const DialogTemplate* tmpl = FindTemplate(static_cast<int>(page->TemplateId()));
        static const DialogTemplate empty{};
        HWND h = CreatePageWindow(tmpl ? *tmpl : empty, m_impl->pageArea, m_hWnd);
        page->Attach(h);
        page->Widget()->move(m_impl->margin, m_impl->margin);
        page->Widget()->hide();
        page->OnInitDialog();
    }
    // The page is current while it hears of its activation, so that what it does
    // meanwhile (pressing Next, say) starts from it.
    CPropertyPage* old = GetActivePage();
    int oldIndex = m_active;
    m_active = index;
    unsigned focusRequests = FocusRequests();
    HoldFocusEvents(m_impl->dialog);
    if (!page->OnSetActive()) {
        m_active = oldIndex;
        AnnounceFocus(m_impl->dialog);
        return false;
    }
    if (m_active != index)
        return true; // the page moved the wizard on by itself
    if (old && old != page && old->Widget())
        old->Widget()->hide();
    page->Widget()->show();
    ::PostMessageW(m_hWnd, kApplyPageFocus, ++m_activation, static_cast<LPARAM>(focusRequests));
    m_impl->dialog->setProperty("currentTemplate", static_cast<int>(page->TemplateId()));
    return true;
}

void CPropertySheet::GoTo(LRESULT result, int step) {
    if (result == -1)
        return;
    int target = m_active + step;
    if (result != 0) {
        target = -1;
        for (int i = 0; i < GetPageCount(); ++i)
            if (static_cast<LRESULT>(m_pages[static_cast<std::size_t>(i)]->TemplateId()) == result)
                target = i;
    }
    if (target < 0 || target >= GetPageCount())
        return;
    if (!GetActivePage()->OnKillActive())
        return;
    SetActivePage(target);
}

void CPropertySheet::Next() {
    if (CPropertyPage* page = GetActivePage())
        GoTo(page->OnWizardNext(), +1);
}

void CPropertySheet::Back() {
    if (CPropertyPage* page = GetActivePage())
        GoTo(page->OnWizardBack(), -1);
}

void CPropertySheet::Finish() {
    CPropertyPage* page = GetActivePage();
    if (!page || !page->OnWizardFinish())
        return;
    if (g_running.sheet == this)
        g_running.finishing = true;
    m_result = ID_WIZFINISH;
    m_impl->dialog->done(ID_WIZFINISH);
}

void CPropertySheet::Cancel() {
    CPropertyPage* page = GetActivePage();
    if (page && !page->OnQueryCancel())
        return;
    // Every page whose window exists hears of the cancel; pages never shown do not.
    // The count lets an end without the display carry on from where this one is.
    bool running = g_running.sheet == this;
    for (std::size_t i = running ? g_running.resets : 0; i < m_pages.size(); ++i) {
        if (running)
            g_running.resets = i + 1;
        if (IsWindow(m_pages[i]->m_hWnd))
            m_pages[i]->OnReset();
    }
    m_result = IDCANCEL;
    m_impl->dialog->done(IDCANCEL);
}

INT_PTR CPropertySheet::DoModal() {
    lw::ResetCancel();
    UseLayerStyle();
    delete m_impl;
    m_impl = new Impl;
    m_result = IDCANCEL;
    m_active = -1;

    auto* dialog = new SheetDialog(this);
    m_impl->dialog = dialog;
    dialog->setObjectName(QStringLiteral("wizard"));
    dialog->onCancel = [this] { Cancel(); };
    if (CWnd* owner = AfxGetMainWnd(); owner && owner != this && owner->Widget())
        dialog->setParent(owner->Widget(), Qt::Dialog);
    Attach(Register(std::make_unique<SheetWindow>(dialog), nullptr));

    // The Windows wizard layout in dialog units: the page area, an etched line, and
    // the buttons at the bottom right, Back and Next side by side, Cancel apart.
    const DialogTemplate* first =
        m_pages.empty() ? nullptr : FindTemplate(static_cast<int>(m_pages[0]->TemplateId()));
    int pageW = DluX(first ? first->cx : 235), pageH = DluY(first ? first->cy : 156);
    int margin = DluX(7), gapY = DluY(7), buttonW = DluX(50), buttonH = DluY(14);
    m_impl->margin = margin;
    m_impl->pageArea = new QWidget(dialog);
    m_impl->pageArea->setObjectName(QStringLiteral("pageArea"));
    m_impl->pageArea->setGeometry(0, 0, pageW + 2 * margin, pageH + gapY);
    auto* line = new QFrame(dialog);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    int lineY = pageH + gapY + DluY(4);
    int width = pageW + 2 * margin;
    line->setGeometry(margin, lineY, width - 2 * margin, 2);
    int buttonsY = lineY + DluY(7);
    auto makeButton = [&](const char* name, const QString& text, const QString& accessible, int x) {
        auto* b = new QPushButton(text, dialog);
        b->setObjectName(QLatin1String(name));
        b->setAccessibleName(accessible);
        b->setGeometry(x, buttonsY, buttonW, buttonH);
        return b;
    };
    int cancelX = width - margin - buttonW;
    int nextX = cancelX - DluX(7) - buttonW;
    m_impl->back =
        makeButton("back", QStringLiteral("< &Back"), QStringLiteral("Back"), nextX - buttonW);
    m_impl->next = makeButton("next", QStringLiteral("&Next >"), QStringLiteral("Next"), nextX);
    m_impl->finish =
        makeButton("finish", QStringLiteral("Finish"), QStringLiteral("Finish"), nextX);
    m_impl->cancel =
        makeButton("cancel", QStringLiteral("Cancel"), QStringLiteral("Cancel"), cancelX);
    // Enter presses the focused button, else the default one, as in any dialog.
    for (QPushButton* b : {m_impl->back, m_impl->next, m_impl->finish, m_impl->cancel})
        b->setAutoDefault(true);
    QObject::connect(m_impl->back, &QPushButton::clicked, dialog, [this] { Back(); });
    QObject::connect(m_impl->next, &QPushButton::clicked, dialog, [this] { Next(); });
    QObject::connect(m_impl->finish, &QPushButton::clicked, dialog, [this] { Finish(); });
    QObject::connect(m_impl->cancel, &QPushButton::clicked, dialog, [this] { Cancel(); });
    QWidget::setTabOrder(m_impl->back, m_impl->next);
    QWidget::setTabOrder(m_impl->next, m_impl->finish);
    QWidget::setTabOrder(m_impl->finish, m_impl->cancel);
    dialog->setFixedSize(width, buttonsY + buttonH + DluY(7));
    dialog->setWindowTitle(first ? first->caption : QString());
    dialog->setWindowIcon(QIcon(QStringLiteral(":/res/LWScriptInstaller.png")));
    ApplyButtons(PSWIZB_BACK | PSWIZB_NEXT);

    if (!m_pages.empty())
        SetActivePage(0);
    RunningWizard outer = g_running;
    g_running = {dialog, this, QThread::currentThread()->loopLevel() + 1, false, false, 0};
    if (std::exchange(outer.closePending, false))
        QTimer::singleShot(0, dialog, &CloseWhenBackInWizardLoop);
    dialog->exec();
    g_running = outer;

    // The windows go first, so that a worker's late message finds nothing to touch;
    // then a transfer in progress is asked to stop and its thread is waited for.
    HWND sheetHandle = m_hWnd;
    DestroyTree(sheetHandle);
    lw::RequestCancel();
    WaitForWorkerThreads();
    delete dialog;
    m_impl->dialog = nullptr;
    m_active = -1;
    return m_result;
}
