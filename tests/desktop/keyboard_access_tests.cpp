// The wizard as a keyboard user and an assistive technology meet it: the five real
// pages in a real sheet, fetching a real archive from a server on 127.0.0.1 into a
// temporary home. Enter, Escape, Alt+B, Alt+N and Space; the tab order of each page
// then the sheet's buttons; a name for every visible control; the list's check boxes
// as checkable items whose state a screen reader can read.
#include "app/App.h"
#include "app/ArchiveUrl.h"
#include "archive_server_process.h"
#include "pages/PageDownload.h"
#include "pages/PageFinish.h"
#include "pages/PageFolder.h"
#include "pages/PageScripts.h"
#include "pages/PageStart.h"
#include "testhooks.h"
#include "testsupport.h"
#include "wizardkit.h"
#include "ziptest.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using lwarchive::ArchiveServerProcess;

namespace {

using lwtest::Button;
using lwtest::CurrentTemplate;
using lwtest::WizardDialog;

QWidget* Page(int id) {
    return WizardDialog()->findChild<QWidget*>(QStringLiteral("page%1").arg(id));
}

template <typename T = QWidget> T* Control(int page, int id) {
    QWidget* p = Page(page);
    return p ? p->findChild<T*>(QStringLiteral("ctl%1").arg(id)) : nullptr;
}

QTreeWidget* ScriptList() {
    return Control<QTreeWidget>(110, 1004);
}

// What a user sees of the widget that has the keyboard focus.
QString FocusName() {
    QWidget* f = QApplication::focusWidget();
    return f ? f->objectName() : QStringLiteral("<none>");
}

// A key pressed where the keyboard focus is, as the desktop delivers it.
void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : WizardDialog();
    QTest::keyClick(target, key, mods);
}

// Waits for the page, then lets the buttons it posted take effect.
bool WaitForPage(int id) {
    if (!QTest::qWaitFor([id] { return CurrentTemplate() == id; }, 60000))
        return false;
    QTest::qWait(20);
    lwtest::Settle(); // however few passes the wait had on a busy machine
    return true;
}

// A small library as the server offers it: scripts, a readme, a helper the list
// leaves out, and a subfolder.
std::string LibraryArchive(const fs::path& dir) {
    fs::path zip = dir / "LWScript.zip";
    lwtest::MakeZip(zip, {{"readme.txt", "Read me.\n"},
                          {"Summary.js", "// summary\n"},
                          {"WordCount.js", "// word count\n"},
                          {"LWTools.js", "// helpers\n"},
                          {"Examples/"},
                          {"Examples/Outline.js", "// outline\n"}});
    return zip.string();
}

// The program's five pages against a server on 127.0.0.1, under a temporary home.
// `script` runs inside the wizard's modal loop once the window is active.
struct RealWizard {
    lwtest::UserHome home;
    lwtest::TempDir work;
    std::unique_ptr<ArchiveServerProcess> server;
    std::vector<std::wstring> boxes;
    CPageStart start;
    CPageDownload download;
    CPageFolder folder;
    CPageScripts scripts;
    CPageFinish finish;
    CPropertySheet sheet;

    // `rate`: bytes per second the server sends, so the Download page stays in view.
    explicit RealWizard(const char* rate = nullptr) {
        std::vector<std::string> args{"--file", LibraryArchive(work.path())};
        if (rate)
            args.insert(args.end(), {"--rate", rate});
        server = std::make_unique<ArchiveServerProcess>(args);
        SetArchiveUrlForTesting(lw::FromUtf8(server->url()));
        lw::test::SetMessageBoxHook([this](const CString&, const CString& text, UINT) {
            boxes.push_back(text.str());
            return IDOK;
        });
        for (CPropertyPage* p :
             std::initializer_list<CPropertyPage*>{&start, &download, &folder, &scripts, &finish})
            sheet.AddPage(p);
        sheet.SetWizardMode();
        theApp.m_pMainWnd = &sheet;
    }
    ~RealWizard() {
        lw::test::SetMessageBoxHook(nullptr);
        theApp.m_pMainWnd = nullptr;
    }

    INT_PTR Run(std::function<void()> script) {
        return lwtest::RunWizard(sheet, [&] {
            script();
            // Whatever the script left open, the wizard closes.
            if (WizardDialog())
                Button("cancel")->click();
        });
    }

    // From the Start page to the Scripts page with the proposed folder, by mouse.
    bool ToScripts() {
        Button("next")->click();
        if (!WaitForPage(109))
            return false;
        Button("next")->click();
        return WaitForPage(110) && ScriptList() && ScriptList()->topLevelItemCount() > 0;
    }
};

// Tab from `first`, once round the page and the sheet's buttons: the names met on the way.
std::vector<QString> TabRound(QWidget* first, int steps,
                              Qt::KeyboardModifiers mods = Qt::NoModifier) {
    first->setFocus(Qt::TabFocusReason);
    std::vector<QString> seen{FocusName()};
    for (int i = 0; i < steps; ++i) {
        Key(mods & Qt::ShiftModifier ? Qt::Key_Backtab : Qt::Key_Tab, mods);
        seen.push_back(FocusName());
    }
    return seen;
}

using Names = std::vector<QString>;

TEST(Keyboard, TabFollowsEachTemplateThenTheSheetsButtons) {
    RealWizard w;
    std::map<int, Names> forward, backward;
    w.Run([&] {
        // The Start page has no control that takes the focus: only the sheet's buttons.
        forward[107] = TabRound(Button("next"), 2);
        Button("next")->click();
        ASSERT_TRUE(WaitForPage(109));
        forward[109] = TabRound(Control(109, 1002), 4);
        backward[109] = TabRound(Control(109, 1002), 4, Qt::ShiftModifier);
        Button("next")->click();
        ASSERT_TRUE(WaitForPage(110));
        ScriptList()->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QTest::qWait(20);
        // The template lists the list view before the Check All button.
        forward[110] = TabRound(Control(110, 1004), 4);
    });
    // Back is disabled on these pages and Finish hidden: neither takes the focus.
    EXPECT_EQ(forward[107], (Names{"next", "cancel", "next"}));
    EXPECT_EQ(forward[109], (Names{"ctl1002", "ctl1003", "next", "cancel", "ctl1002"}));
    EXPECT_EQ(backward[109], (Names{"ctl1002", "cancel", "next", "ctl1003", "ctl1002"}));
    EXPECT_EQ(forward[110], (Names{"ctl1004", "ctl1003", "next", "cancel", "ctl1004"}));
}

TEST(Keyboard, EnterSpaceMnemonicsAndEscapeCarryAWholeRun) {
    RealWizard w;
    std::vector<int> pages;
    bool checkedBySpace = false;
    bool checkAllBySpace = false;
    INT_PTR result = w.Run([&] {
        pages.push_back(CurrentTemplate());
        Key(Qt::Key_Return);           // Next on the Start page starts the download...
        ASSERT_TRUE(WaitForPage(109)); // ...which moves on by itself when complete.
        pages.push_back(CurrentTemplate());
        // Enter in the folder field presses Next, which accepts the proposal.
        Control(109, 1002)->setFocus(Qt::TabFocusReason);
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(110));
        pages.push_back(CurrentTemplate());
        QTreeWidget* list = ScriptList();
        ASSERT_NE(list, nullptr);
        ASSERT_GE(list->topLevelItemCount(), 2);
        // Space on the current item toggles its check box, which offers Next.
        list->setFocus(Qt::TabFocusReason);
        list->setCurrentItem(list->topLevelItem(1));
        Key(Qt::Key_Space);
        QApplication::processEvents();
        checkedBySpace =
            list->topLevelItem(1)->checkState(0) == Qt::Checked && Button("next")->isEnabled();
        // Space on the focused Check All button presses it.
        Control(110, 1003)->setFocus(Qt::TabFocusReason);
        Key(Qt::Key_Space);
        QApplication::processEvents();
        checkAllBySpace = true;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            checkAllBySpace =
                checkAllBySpace && list->topLevelItem(i)->checkState(0) == Qt::Checked;
        // Enter from the list registers and goes on.
        list->setFocus(Qt::TabFocusReason);
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(112));
        pages.push_back(CurrentTemplate());
        // A mnemonic presses its button with the short animation buttons show.
        Key(Qt::Key_B, Qt::AltModifier);
        ASSERT_TRUE(WaitForPage(110));
        pages.push_back(CurrentTemplate());
        Key(Qt::Key_N, Qt::AltModifier);
        ASSERT_TRUE(WaitForPage(112));
        pages.push_back(CurrentTemplate());
        Key(Qt::Key_Escape);
    });
    EXPECT_EQ(pages, (std::vector<int>{107, 109, 110, 112, 110, 112}));
    EXPECT_TRUE(checkedBySpace);
    EXPECT_TRUE(checkAllBySpace);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(w.boxes.empty()) << lw::ToUtf8(w.boxes.front());
}

TEST(Keyboard, EnterPressesTheFocusedPushButtonElseTheDefault) {
    struct Case {
        const char* focus;
        int pageAfter; // 0: the wizard was cancelled
        int pickers;
    };
    const Case cases[] = {
        {"ctl1002", 110, 0}, // in the field: the default button, Next
        {"ctl1003", 109, 1}, // on "...": the picker opens
        {"cancel", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        RealWizard w;
        int pickers = 0;
        lw::test::SetFolderPickerHook([&](const CString&, const CString&, CString*) {
            ++pickers;
            return false;
        });
        int pageAfter = -1;
        INT_PTR result = w.Run([&] {
            Button("next")->click();
            ASSERT_TRUE(WaitForPage(109));
            WizardDialog()->findChild<QWidget*>(c.focus)->setFocus(Qt::TabFocusReason);
            Key(Qt::Key_Return);
            // Whatever the key did: another page, a picker, or the wizard closed.
            auto now = [] { return WizardDialog() ? CurrentTemplate() : 0; }; // 0: closed
            EXPECT_TRUE(QTest::qWaitFor([&] { return now() != 109 || pickers > 0; }, 60000));
            pageAfter = now();
        });
        lw::test::SetFolderPickerHook(nullptr);
        EXPECT_EQ(pageAfter, c.pageAfter);
        EXPECT_EQ(pickers, c.pickers);
        EXPECT_EQ(result, IDCANCEL);
    }
}

TEST(Keyboard, EnterAloneFromStartToFinish) {
    // Each key goes where the focus is, wherever the sheet left it after the last page.
    RealWizard w;
    std::vector<int> pages;
    QString focusOnArrival;
    INT_PTR result = w.Run([&] {
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(109));
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(110));
        pages.push_back(CurrentTemplate());
        // Nothing is checked, so Next is disabled: Enter does nothing (and never
        // reaches Cancel); the focus waits in the list, where Space checks the first script.
        Key(Qt::Key_Return);
        QTest::qWait(20);
        pages.push_back(CurrentTemplate());
        focusOnArrival = FocusName();
        Key(Qt::Key_Space);
        QTest::qWait(20);
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(112));
        pages.push_back(CurrentTemplate());
        Key(Qt::Key_Return);
    });
    EXPECT_EQ(pages, (std::vector<int>{110, 110, 112}));
    EXPECT_EQ(focusOnArrival, QStringLiteral("ctl1004"));
    EXPECT_EQ(result, ID_WIZFINISH);
}

// Where the focus is on arrival: the widget, and what typing or Space would act on.
QString FocusOnArrival() {
    QWidget* f = QApplication::focusWidget();
    if (!f)
        return QStringLiteral("<none>");
    if (auto* edit = qobject_cast<QLineEdit*>(f))
        return f->objectName() + (!edit->text().isEmpty() && edit->selectedText() == edit->text()
                                      ? QStringLiteral(", all selected")
                                      : QStringLiteral(", selected: ") + edit->selectedText());
    if (auto* list = qobject_cast<QTreeWidget*>(f))
        return f->objectName() + (list->currentItem() ? QStringLiteral(", a current item")
                                                      : QStringLiteral(", no current item"));
    return f->objectName();
}

TEST(Keyboard, EachPageTakesTheFocusWhereItsFirstTabStopIsByNextAndByBack) {
    RealWizard w("400"); // a second or two for the archive, so that page 108 is seen
    // "page by move: focus"
    std::vector<std::string> arrivals;
    auto arrived = [&](const char* by) {
        arrivals.push_back(std::to_string(CurrentTemplate()) + " by " + by + ": " +
                           FocusOnArrival().toStdString());
    };
    const QString typed = QString::fromStdString((w.work.path() / "Typed Scripts").string());
    QString fieldAfterTyping;
    std::vector<bool> checkedAfterBackAndSpace;
    INT_PTR result = w.Run([&] {
        arrived("opening");
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(108));
        arrived("Next");
        ASSERT_TRUE(WaitForPage(109));
        arrived("the Download page's Next");
        // Typing at once replaces the proposal.
        QTest::keyClicks(QApplication::focusWidget(), typed);
        fieldAfterTyping = Control<QLineEdit>(109, 1002)->text();
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(110));
        arrived("Next");
        Key(Qt::Key_Space); // checks the current script, which offers Next
        QTest::qWait(20);
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitForPage(112));
        arrived("Next");
        Key(Qt::Key_B, Qt::AltModifier);
        ASSERT_TRUE(WaitForPage(110));
        arrived("Back");
        // Space checks a script that is left, rather than pressing Next.
        Key(Qt::Key_Space);
        QTest::qWait(20);
        for (int i = 0; i < ScriptList()->topLevelItemCount(); ++i)
            checkedAfterBackAndSpace.push_back(ScriptList()->topLevelItem(i)->checkState(0) ==
                                               Qt::Checked);
        Key(Qt::Key_N, Qt::AltModifier);
        ASSERT_TRUE(WaitForPage(112));
        arrived("Next");
        Key(Qt::Key_Return);
    });
    // Pages without a tab stop: the default button; while it is disabled, the page's
    // progress bar, where Enter does nothing; never Cancel.
    EXPECT_EQ(arrivals, (std::vector<std::string>{
                            "107 by opening: next",
                            "108 by Next: ctl1001",
                            "109 by the Download page's Next: ctl1002, all selected",
                            "110 by Next: ctl1004, a current item",
                            "112 by Next: finish",
                            "110 by Back: ctl1004, a current item",
                            "112 by Next: finish",
                        }));
    EXPECT_EQ(fieldAfterTyping, typed);
    EXPECT_EQ(lw::ToUtf8(theApp.m_scriptFolder.str()), typed.toStdString());
    EXPECT_EQ(std::count(checkedAfterBackAndSpace.begin(), checkedAfterBackAndSpace.end(), true), 1)
        << "scripts left after Back: " << checkedAfterBackAndSpace.size();
    EXPECT_EQ(result, ID_WIZFINISH);
    EXPECT_TRUE(w.boxes.empty()) << lw::ToUtf8(w.boxes.front());
}

// A failed transfer's box, shown by the worker through the user-interface thread and
// answered by a key: the focus comes back to the page's focus target, the progress
// bar, so that a screen reader names a control and Escape, pressed where the focus
// is, cancels the wizard.
TEST(Keyboard, AfterAFailedTransfersBoxTheFocusIsOnTheProgressBarAndEscapeCancels) {
    for (Qt::Key answer : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
        SCOPED_TRACE(QKeySequence(answer).toString().toStdString());
        RealWizard w;
        w.server = std::make_unique<ArchiveServerProcess>(
            std::vector<std::string>{"--size", "5000", "--status", "404"});
        SetArchiveUrlForTesting(lw::FromUtf8(w.server->url()));
        lw::test::SetMessageBoxHook(nullptr); // the real box, answered by the key
        QString boxText, focus;
        bool boxAnswered = false;
        // The box runs its own loop above the script's: the key is pressed from a timer
        // that fires inside it, once the box is the active window.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (boxAnswered || !box || !box->isVisible() || QApplication::activeWindow() != box)
                return;
            boxText = box->text();
            boxAnswered = true;
            Key(answer);
        });
        poll.start(10);
        INT_PTR result = w.Run([&] {
            Button("next")->click();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return boxAnswered && QApplication::activeModalWidget() == WizardDialog(); },
                60000))
                << "no box, or it stayed open";
            // The worker goes on once the box is answered: its page's buttons and text
            // come through the queue.
            QTest::qWait(20);
            lwtest::Settle();
            focus = FocusName();
            Key(Qt::Key_Escape);
            EXPECT_TRUE(QTest::qWaitFor([] { return WizardDialog() == nullptr; }, 60000))
                << "Escape left the wizard open";
        });
        EXPECT_TRUE(boxText.contains(QStringLiteral("404"))) << boxText.toStdString();
        EXPECT_EQ(focus, QStringLiteral("ctl1001"));
        EXPECT_EQ(result, IDCANCEL);
    }
}

// The accessible name of every visible widget of the current page and of the sheet.
std::map<QString, QString> VisibleNames(int page) {
    std::map<QString, QString> names;
    std::vector<QWidget*> widgets;
    for (QWidget* w : Page(page)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        widgets.push_back(w);
    for (const char* b : {"back", "next", "finish", "cancel"})
        widgets.push_back(Button(b));
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        QWidget* w = widgets[i];
        if (!w->isVisible())
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        // Controls without an id are known by their place on the page.
        QString key = QStringLiteral("%1 %2").arg(page).arg(
            w->objectName().isEmpty() ? QStringLiteral("#%1").arg(i) : w->objectName());
        names[key] = iface ? iface->text(QAccessible::Name) : QStringLiteral("<no interface>");
    }
    return names;
}

TEST(Accessibility, EveryVisibleControlOfEveryPageHasAName) {
    RealWizard w("400"); // a second or two for the archive, so that page 108 is seen
    std::map<QString, QString> names;
    std::vector<int> seen;
    auto look = [&] {
        seen.push_back(CurrentTemplate());
        names.merge(VisibleNames(CurrentTemplate()));
    };
    w.Run([&] {
        look();
        Button("next")->click();
        ASSERT_TRUE(WaitForPage(108));
        look();
        ASSERT_TRUE(WaitForPage(109));
        look();
        Button("next")->click();
        ASSERT_TRUE(WaitForPage(110));
        ScriptList()->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QTest::qWait(20); // the page offers Next once an item is checked
        look();
        Button("next")->click();
        ASSERT_TRUE(WaitForPage(112));
        look();
    });
    EXPECT_EQ(seen, (std::vector<int>{107, 108, 109, 110, 112}));
    for (const auto& [widget, name] : names)
        EXPECT_FALSE(name.trimmed().isEmpty()) << widget.toStdString() << " has no accessible name";
    // Controls whose text says nothing to a listener carry the template's name.
    EXPECT_EQ(names["108 ctl1001"], QStringLiteral("Download progress"));
    EXPECT_EQ(names["109 ctl1002"], QStringLiteral("Script folder"));
    EXPECT_EQ(names["109 ctl1003"], QStringLiteral("Browse for a folder"));
    EXPECT_EQ(names["110 ctl1004"], QStringLiteral("Scripts"));
    EXPECT_EQ(names["110 ctl1003"], QStringLiteral("Check All"));
    EXPECT_EQ(names["112 back"], QStringLiteral("Back"));
    EXPECT_GE(names.size(), 20u);
}

// The accessible item of the list named `text`: what a screen reader reads for that row.
QAccessibleInterface* ListItem(QTreeWidget* list, const QString& text) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
    for (int i = 0; iface && i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child && child->text(QAccessible::Name) == text)
            return child;
    }
    return nullptr;
}

TEST(Accessibility, ListCheckBoxesAreCheckableItemsWithTheirState) {
    RealWizard w;
    struct Row {
        QString name;
        bool found = false, checkable = false, checked = false;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> before, after;
    w.Run([&] {
        ASSERT_TRUE(w.ToScripts());
        QTreeWidget* list = ScriptList();
        auto read = [&] {
            std::vector<Row> rows;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                Row r{list->topLevelItem(i)->text(0)};
                if (QAccessibleInterface* item = ListItem(list, r.name)) {
                    r.found = true;
                    r.checkable = item->state().checkable;
                    r.checked = item->state().checked;
                }
                rows.push_back(r);
            }
            return rows;
        };
        before = read();
        // Checked as a click on its box checks it.
        list->topLevelItem(1)->setCheckState(0, Qt::Checked);
        QApplication::processEvents();
        after = read();
    });
    ASSERT_GE(before.size(), 2u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].name.toStdString());
        EXPECT_TRUE(before[i].found);
        EXPECT_TRUE(before[i].checkable);
        EXPECT_FALSE(before[i].checked);
        EXPECT_TRUE(after[i].checkable);
        EXPECT_EQ(after[i].checked, i == 1);
    }
}

TEST(Accessibility, TheProgressBarIsOneAndTellsHowFarItHasGot) {
    CMFCPropertyPage download(108); // the Download page's template, without its worker
    CPropertySheet sheet;
    sheet.AddPage(&download);
    sheet.SetWizardMode();
    QAccessible::Role role = QAccessible::NoRole;
    std::vector<int> values;
    lwtest::RunWizard(sheet, [&] {
        CWnd* bar = download.GetDlgItem(1001);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(Control(108, 1001));
        ASSERT_NE(iface, nullptr);
        role = iface->role();
        QAccessibleValueInterface* value = iface->valueInterface();
        ASSERT_NE(value, nullptr);
        // A range near 2^32, as a large download's length gives it.
        bar->SendMessage(PBM_SETRANGE32, 0, static_cast<LPARAM>(0xF0000000u));
        for (unsigned pos : {0u, 0x78000000u, 0xF0000000u}) {
            bar->SendMessage(PBM_SETPOS, pos);
            values.push_back(value->currentValue().toInt());
        }
        values.push_back(value->maximumValue().toInt());
        Button("cancel")->click();
    });
    EXPECT_EQ(role, QAccessible::ProgressBar);
    EXPECT_EQ(values, (std::vector<int>{0, 50, 100, 100}));
}

TEST(Accessibility, AMessageBoxIconIsNamedByItsKind) {
    struct Case {
        UINT type;
        QString name; // what a screen reader says for the icon
    };
    const Case cases[] = {
        {MB_ICONERROR, "Error"},
        {MB_ICONWARNING, "Warning"},
        {MB_ICONINFORMATION, "Information"},
        {MB_ICONQUESTION, "Question"},
    };
    lw::test::SetMessageBoxHook(nullptr); // the real box
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString name = QStringLiteral("<no box>");
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            auto* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
            QAccessibleInterface* iface =
                icon ? QAccessible::queryAccessibleInterface(icon) : nullptr;
            name = iface ? iface->text(QAccessible::Name) : QStringLiteral("<no icon>");
            box->accept();
        });
        poll.start(10);
        AfxMessageBox(L"Could not create local file LWScript.zip", c.type);
        EXPECT_EQ(name, c.name);
    }
}

} // namespace
