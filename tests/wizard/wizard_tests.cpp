// The wizard sheet's timing, as pages rely on it: posted buttons, pressed Next,
// EN_CHANGE, cross-thread sends, Cancel reaching only shown pages, what the
// results of OnWizardNext and OnWizardBack do, and where a new page puts the focus.
#include "afxwin.h"
#include "testhooks.h"
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace lwtest;

namespace {

// Messages from WM_APP upward are left to the application, so this number cannot clash with a
// system or control message.
constexpr UINT WM_PROBE = WM_APP + 1;

// A page whose notifications a test scripts.
class ProbePage : public CMFCPropertyPage {
public:
    explicit ProbePage(UINT id) : CMFCPropertyPage(id) {}
    // An empty callback means the default behaviour. Each callback gets its page as an argument,
    // so one lambda can serve several pages.
    std::function<void(ProbePage&)> onSetActive;
    std::function<LRESULT(ProbePage&)> onNext;
    std::function<LRESULT(ProbePage&)> onBack;
    std::function<void(ProbePage&)> onProbe;
    int activations = 0;
    int cancels = 0;
    int editChanges = 0;
    std::thread::id probeThread;

    // The count goes up before the callback runs, so a callback that moves the wizard on, or a
    // test reading the count from inside it, already sees this activation.
    BOOL OnSetActive() override {
        ++activations;
        if (onSetActive)
            onSetActive(*this);
        return CMFCPropertyPage::OnSetActive();
    }
    // Without a callback the result is 0, which lets the wizard move to the neighbouring page; -1
    // would hold it where it is.
    LRESULT OnWizardNext() override { return onNext ? onNext(*this) : 0; }
    LRESULT OnWizardBack() override { return onBack ? onBack(*this) : 0; }
    void OnCancel() override { ++cancels; }
    // The cast is unchecked and holds only while the page's parent is the sheet it was added to.
    CPropertySheet* Sheet() { return static_cast<CPropertySheet*>(GetParent()); }

protected:
    void OnEditChange() { ++editChanges; }
    // Doubling the argument makes a handled send distinguishable from one that found no window and
    // got 0: sending 21 must give 42. This works only for a nonzero argument.
    LRESULT OnProbe(WPARAM w, LPARAM) {
        probeThread = std::this_thread::get_id();
        if (onProbe)
            onProbe(*this);
        return static_cast<LRESULT>(w * 2);
    }
    DECLARE_MESSAGE_MAP()
};

// Control 1002 is the edit field of template 109. The other templates have no such control, so
// their editChanges stays 0.
BEGIN_MESSAGE_MAP(ProbePage, CMFCPropertyPage)
ON_EN_CHANGE(1002, &ProbePage::OnEditChange)
ON_MESSAGE(WM_PROBE, &ProbePage::OnProbe)
END_MESSAGE_MAP()

// The five real templates, each on a probe page.
struct Wizard {
    // The pages are declared before the sheet, which is given pointers to them. Members are
    // destroyed in reverse order, so the sheet goes first and never outlives its pages.
    ProbePage p107{107}, p108{108}, p109{109}, p110{110}, p112{112};
    CPropertySheet sheet;
    Wizard() {
        // The order of adding fixes the page indexes: 107 is 0, 108 is 1, 109 is 2, 110 is 3 and
        // 112 is 4.
        for (ProbePage* p : {&p107, &p108, &p109, &p110, &p112})
            sheet.AddPage(p);
        sheet.SetWizardMode();
    }
    // The script runs while the wizard is open and has to end it itself, by cancelling or
    // finishing. The result tells which of the two happened.
    INT_PTR Run(std::function<void()> script) { return RunWizard(sheet, std::move(script)); }
};

TEST(WizardTiming, PostedButtonsApplyAfterTheHandlerAndTheLastWins) {
    Wizard w;
    Buttons insideHandler{};
    w.p107.onSetActive = [&](ProbePage& p) {
        p.Sheet()->SetWizardButtons(PSWIZB_NEXT);
        p.Sheet()->SetWizardButtons(PSWIZB_BACK);
        p.Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        // Nothing posted is delivered while the handler runs...
        insideHandler = CurrentButtons();
    };
    Buttons after{};
    INT_PTR r = w.Run([&] {
        after = CurrentButtons();
        Button("cancel")->click();
    });
    // ...the sheet opens with Back and Next enabled, and the last posted state wins after.
    EXPECT_EQ(insideHandler, (Buttons{true, true, false}));
    // The fields stand for Back, Next and Finish. Each posted state replaces the one before
    // instead of adding to it; otherwise Next, asked for by the first call, would still be
    // enabled.
    EXPECT_EQ(after, (Buttons{true, false, true}));
    EXPECT_EQ(r, IDCANCEL);
}

TEST(WizardTiming, PressButtonRunsTheWholeNextBeforeReturning) {
    Wizard w;
    // No page has the index -1, so the final check also fails if the handler never ran.
    int activeAfterPress = -1;
    int activationsSeen = 0;
    w.p108.onSetActive = [&](ProbePage& p) {
        // The press is nested: page 109 is activated while page 108 is still inside its own
        // OnSetActive. Both values are read straight after the call, with no events processed in
        // between, so a press that was merely posted would show index 1 and no activation.
        BOOL pressed = p.Sheet()->PressButton(PSBTN_NEXT);
        EXPECT_TRUE(pressed);
        activeAfterPress = p.Sheet()->GetActiveIndex();
        activationsSeen = w.p109.activations;
    };
    w.Run([&] {
        Button("next")->click();
        Settle();
        EXPECT_EQ(CurrentTemplate(), 109);
        Button("cancel")->click();
    });
    EXPECT_EQ(activeAfterPress, 2);
    EXPECT_EQ(activationsSeen, 1);
}

TEST(WizardTiming, WizardNextAndBackResults) {
    struct Case {
        const char* name;
        LRESULT result;
        bool back;
        int expectedTemplate;
    };
    // Each case starts on page 109, the middle one, so that staying, going on, going back and
    // jumping all lead to different templates.
    const Case cases[] = {
        {"next 0 goes to the next page", 0, false, 110},
        {"next -1 stays", -1, false, 109},
        {"next 112 jumps to that template", 112, false, 112},
        {"next to an unknown template stays", 999, false, 109},
        {"back 0 goes to the previous page", 0, true, 108},
        {"back -1 stays", -1, true, 109},
        {"back 107 jumps to that template", 107, true, 107},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wizard w;
        // Both handlers return the same result, but only the one for the button pressed is
        // consulted.
        w.p109.onNext = [&](ProbePage&) { return c.result; };
        w.p109.onBack = [&](ProbePage&) { return c.result; };
        int reached = 0;
        w.Run([&] {
            // Pages 107 and 108 have no onNext, so their default result of 0 lets these two
            // presses through to 109.
            w.sheet.PressButton(PSBTN_NEXT);
            w.sheet.PressButton(PSBTN_NEXT);
            ASSERT_EQ(CurrentTemplate(), 109);
            w.sheet.PressButton(c.back ? PSBTN_BACK : PSBTN_NEXT);
            reached = CurrentTemplate();
            Button("cancel")->click();
        });
        EXPECT_EQ(reached, c.expectedTemplate);
    }
}

TEST(WizardTiming, EditChangeArrivesInsideSetWindowTextEvenWhenUnchanged) {
    Wizard w;
    std::vector<int> counts;
    w.p107.onSetActive = [](ProbePage& p) { p.Sheet()->SetWizardButtons(PSWIZB_NEXT); };
    w.Run([&] {
        w.sheet.PressButton(PSBTN_NEXT);
        w.sheet.PressButton(PSBTN_NEXT);
        CWnd* edit = w.p109.GetDlgItem(1002);
        ASSERT_NE(edit, nullptr);
        edit->SetWindowText(L"/tmp/a");
        // The count is read without letting the event loop turn, so a notification that was posted
        // rather than sent would be missed here.
        counts.push_back(w.p109.editChanges);
        edit->SetWindowText(L"/tmp/a");
        counts.push_back(w.p109.editChanges);
        CString text;
        edit->GetWindowText(text);
        EXPECT_EQ(text, L"/tmp/a");
        // A user's typing notifies too.
        auto* line = WizardDialog()->findChild<QLineEdit*>("ctl1002");
        line->setFocus();
        QTest::keyClicks(line, "b");
        counts.push_back(w.p109.editChanges);
        Button("cancel")->click();
    });
    // One notification for the first text, one for setting the same text again, and one for the
    // single typed key.
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
}

TEST(WizardTiming, SendFromAWorkerBlocksUntilHandledOnTheUiThread) {
    Wizard w;
    // Zero means the worker has no answer yet, and the loop below ends on any other value. The
    // probe's answer must therefore not be zero.
    std::atomic<LRESULT> fromWorker{0};
    bool handledBeforeReturn = false;
    w.Run([&] {
        HWND page = w.p107.m_hWnd;
        std::thread worker([&] {
            LRESULT r = SendMessageW(page, WM_PROBE, 21, 0);
            // A default-constructed id belongs to no thread, so a difference shows that the
            // handler ran before the send returned. Both this flag and the probe's thread id are
            // written before the atomic store that ends the wait.
            handledBeforeReturn = w.p107.probeThread != std::thread::id{};
            fromWorker = r;
        });
        // The worker waits for this thread; keep the loop turning until it is done.
        while (fromWorker.load() == 0)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Joining before the loop above would deadlock: the worker waits for this thread to handle
        // its message, and this thread would wait for the worker.
        worker.join();
        Button("cancel")->click();
    });
    EXPECT_EQ(fromWorker.load(), 42);
    EXPECT_TRUE(handledBeforeReturn);
    EXPECT_EQ(w.p107.probeThread, std::this_thread::get_id());
}

TEST(WizardTiming, SendToAWindowThatNoLongerExistsReturnsZeroAtOnce) {
    Wizard w;
    // The wizard is opened and closed only to obtain a handle that was once valid. The page keeps
    // the old value in m_hWnd after its window is gone.
    w.Run([&] { Button("cancel")->click(); });
    HWND gone = w.p107.m_hWnd;
    ASSERT_NE(gone, nullptr);
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_EQ(SendMessageW(gone, WM_PROBE, 21, 0), 0);
    LRESULT fromWorker = -1;
    // The send from another thread must not wait for an answer either: this thread is blocked in
    // join and could not handle the message.
    std::thread([&] { fromWorker = SendMessageW(gone, WM_PROBE, 21, 0); }).join();
    EXPECT_EQ(fromWorker, 0);
    EXPECT_FALSE(PostMessageW(gone, WM_PROBE, 0, 0));
}

// Stands for the per-thread state Qt and the libraries keep for a thread and free
// after its procedure has returned: slow to go, so that a wizard returning before
// the thread's teardown shows.
std::atomic<bool> g_threadStateFreed{false};
struct SlowThreadState {
    ~SlowThreadState() {
        // The sleep comes before the flag is set. A wizard that waited only for the thread
        // procedure would return during these 300 milliseconds, and the test would find the flag
        // still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_threadStateFreed = true;
    }
};

TEST(WizardTiming, ClosingTheWizardWaitsForWorkersAndAnswersTheirSendsWithZero) {
    Wizard w;
    std::atomic<LRESULT> lateResult{-1};
    std::atomic<bool> workerEnded{false};
    // The flag is global and would keep its true value if the test were run again in the same
    // process.
    g_threadStateFreed = false;
    // The thread procedure captures nothing, so all it needs travels through this heap object,
    // which the worker deletes. The two pointers lead to the test's locals, which stay valid
    // because closing the wizard waits for the worker.
    struct Late {
        HWND page;
        std::atomic<LRESULT>* result;
        std::atomic<bool>* ended;
    };
    w.Run([&] {
        AfxBeginThread(
            [](LPVOID arg) -> UINT {
                // It is built when control first passes here and destroyed at the thread's exit,
                // after the procedure has returned.
                thread_local SlowThreadState state;
                (void)&state;
                auto* late = static_cast<Late*>(arg);
                // Sends once the wizard has closed, while DoModal waits for this thread.
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                // The deadline keeps the worker from looping for ever if the window never goes
                // away.
                while (IsWindow(late->page) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Had the page still handled the message, the result would be 10 instead of 0.
                late->result->store(SendMessageW(late->page, WM_PROBE, 5, 0));
                late->ended->store(true);
                delete late;
                return 0;
            },
            new Late{w.p107.m_hWnd, &lateResult, &workerEnded});
        Button("cancel")->click();
    });
    // DoModal returned only after the worker ended, its thread's own teardown
    // included (what runs next is the program's exit); its send found no window.
    EXPECT_TRUE(workerEnded.load());
    EXPECT_TRUE(g_threadStateFreed.load());
    EXPECT_EQ(lateResult.load(), 0);
}

TEST(WizardCancel, ReachesOnlyPagesThatWereShown) {
    struct Case {
        const char* how;
        std::function<void()> cancel;
    };
    const Case cases[] = {
        {"Cancel button", [] { Button("cancel")->click(); }},
        {"Escape key", [] { QTest::keyClick(WizardDialog(), Qt::Key_Escape); }},
        {"close box", [] { WizardDialog()->close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Wizard w;
        INT_PTR r = w.Run([&] {
            // Two presses show 107, 108 and 109. Pages 110 and 112 are never activated and so must
            // not hear of the cancel.
            w.sheet.PressButton(PSBTN_NEXT);
            w.sheet.PressButton(PSBTN_NEXT);
            c.cancel();
        });
        EXPECT_EQ(r, IDCANCEL);
        EXPECT_EQ(w.p107.cancels, 1);
        EXPECT_EQ(w.p108.cancels, 1);
        EXPECT_EQ(w.p109.cancels, 1);
        EXPECT_EQ(w.p110.cancels, 0);
        EXPECT_EQ(w.p112.cancels, 0);
    }
}

TEST(WizardKeyboard, EnterPressesTheDefaultButtonAndFinishEnds) {
    Wizard w;
    // With Next as the only button enabled, it is the one Enter presses on these four pages. The
    // last page offers Finish instead, so the final Enter ends the wizard.
    for (ProbePage* p : {&w.p107, &w.p108, &w.p109, &w.p110})
        p->onSetActive = [](ProbePage& page) { page.Sheet()->SetWizardButtons(PSWIZB_NEXT); };
    w.p112.onSetActive = [](ProbePage& p) {
        p.Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
    };
    std::vector<int> seen;
    INT_PTR r = w.Run([&] {
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(WizardDialog(), Qt::Key_Return);
            // The button state a page posts on activation has to be applied before the next key is
            // sent.
            Settle();
            seen.push_back(CurrentTemplate());
        }
        EXPECT_EQ(CurrentButtons(), (Buttons{true, false, true}));
        // A mnemonic presses its button with the short animation buttons show: the
        // page changes once that has run, and its buttons once their post is handled.
        QTest::keyClick(WizardDialog(), Qt::Key_B, Qt::AltModifier);
        // The 60 seconds are only an upper limit; the wait ends as soon as the page has changed.
        EXPECT_TRUE(QTest::qWaitFor([] { return CurrentTemplate() == 110; }, 60000));
        Settle();
        seen.push_back(CurrentTemplate());
        QTest::keyClick(WizardDialog(), Qt::Key_N, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([] { return CurrentTemplate() == 112; }, 60000));
        Settle();
        seen.push_back(CurrentTemplate());
        QTest::keyClick(WizardDialog(), Qt::Key_Return);
    });
    // Four Enters lead from 107 to 112, then Alt+B goes back to 110 and Alt+N forward to 112
    // again.
    EXPECT_EQ(seen, (std::vector<int>{108, 109, 110, 112, 110, 112}));
    EXPECT_EQ(r, ID_WIZFINISH);
    EXPECT_EQ(w.p110.cancels, 0);
}

// The widget with the keyboard focus, and for a field the text selected in it.
QString FocusAndSelection() {
    QWidget* f = QApplication::focusWidget();
    if (!f)
        return QStringLiteral("<none>");
    auto* edit = qobject_cast<QLineEdit*>(f);
    // A field gives its name and selection, such as "ctl1002 [/posted/text]", with empty brackets
    // when nothing is selected. Any other widget gives its name alone.
    return edit ? f->objectName() + " [" + edit->selectedText() + "]" : f->objectName();
}

TEST(WizardFocus, APageThatChoosesItsFocusKeepsIt) {
    struct Case {
        const char* name;
        int page;
        std::function<void(ProbePage&)> onSetActive;
        std::function<void(ProbePage&)> onProbe;
        QString expected;
    };
    // Templates 109 and 110 both have a button 1003, so this choice works on either page. In
    // neither is it the first tab stop, so the default focus cannot pass for it.
    auto focusButton = [](ProbePage& p) { p.GetDlgItem(1003)->SetFocus(); };
    auto postProbe = [](ProbePage& p) { p.PostMessage(WM_PROBE); };
    // On page 110 the list 1004 comes before button 1003 in the template although it lies lower on
    // the page, at y 36 against 18. The expected ctl1004 thus tells template order from position.
    const Case cases[] = {
        {"no choice: the first tab stop in template order", 110, nullptr, nullptr, "ctl1004"},
        {"no choice: a field with its text selected", 109,
         [](ProbePage& p) { p.GetDlgItem(1002)->SetWindowText(L"/set/in/activation"); }, nullptr,
         "ctl1002 [/set/in/activation]"},
        {"a text set by a message the page posted is selected whole", 109, postProbe,
         [](ProbePage& p) { p.GetDlgItem(1002)->SetWindowText(L"/posted/text"); },
         "ctl1002 [/posted/text]"},
        {"SetFocus while the page is activated", 110, focusButton, nullptr, "ctl1003"},
        {"SetFocus on a field: nothing selected for it", 109,
         [](ProbePage& p) {
             // The text is set before the focus, so the empty selection expected below comes from
             // the page's own SetFocus and not from an empty field.
             p.GetDlgItem(1002)->SetWindowText(L"/kept");
             p.GetDlgItem(1002)->SetFocus();
         },
         nullptr, "ctl1002 []"},
        {"SetFocus in a message the page posted", 109, postProbe, focusButton, "ctl1003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wizard w;
        ProbePage& target = c.page == 109 ? w.p109 : w.p110;
        target.onSetActive = c.onSetActive;
        target.onProbe = c.onProbe;
        QString focus;
        w.Run([&] {
            // Next by program from the Start page's default button, through pages whose
            // own focus requests arrive after they have been left.
            Button("next")->setFocus();
            // This takes two presses to reach 109 and three to reach 110. It ends only if the
            // target lies ahead and no page on the way refuses to be left.
            while (CurrentTemplate() != c.page)
                w.sheet.PressButton(PSBTN_NEXT);
            // Messages and focus requests posted during activation have to be handled before the
            // focus is read.
            Settle();
            focus = FocusAndSelection();
            Button("cancel")->click();
        });
        EXPECT_EQ(focus, c.expected);
    }
}

TEST(WizardPages, WindowsAreMadeOnFirstActivationAndTitledFromTheTemplate) {
    Wizard w;
    // It starts as true so that the check after the run fails unless the script really found no
    // window.
    bool existedBefore = true;
    QString title;
    w.Run([&] {
        // Only page 107 has been shown at this point, so 109 must still have no window; two
        // presses later it must have one.
        existedBefore = IsWindow(w.p109.m_hWnd);
        title = WizardDialog()->windowTitle();
        w.sheet.PressButton(PSBTN_NEXT);
        w.sheet.PressButton(PSBTN_NEXT);
        EXPECT_TRUE(IsWindow(w.p109.m_hWnd));
        CString text;
        w.p109.GetDlgItem(1003)->GetWindowText(text);
        EXPECT_EQ(text, L"...");
        Button("cancel")->click();
    });
    EXPECT_FALSE(existedBefore);
    EXPECT_EQ(title, QStringLiteral("Lumenwright Scripts Installer"));
}

} // namespace
