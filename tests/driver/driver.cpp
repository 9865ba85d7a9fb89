// Runs the wizard as a user would, from steps given on the command line, and
// prints what a user would see: message boxes, page states, the exit status.
//
//   page:<template>        wait until that page is current
//   click:<back|next|finish|cancel>   wait until the button is usable, then click it
//   press:<id>             click the current page's push button <id>
//   type:<id>:<text>       type text at the end of edit field <id>
//   settext:<id>:<text>    clear edit field <id>, then type text
//   check:<row> uncheck:<row>   set a list item's check box
//   pick:<folder> pickcancel    answer the next folder picker
//   key:<Return|Escape|Alt+B|Alt+N|Tab>   a key press on the wizard, once it (or a
//                          window it opened) is the active window
//   dump                   print the wizard's state
//   shot:<file.png>        save a picture of the wizard
//   boxshot:<file.png>     wait for a real message box, save its picture, press OK
//                          (only with LWTEST_REAL_BOXES=1 in the environment)
//                          On a real display (xcb), both pictures are taken from the
//                          screen, with the frame the window manager draws.
//   boxopen                wait for a real message box and print "boxopen|<text>",
//                          leaving it open (only with LWTEST_REAL_BOXES=1)
//   sleep:<ms>
//   waitbox                wait until one more message box has been answered
//   waitfile:<path>        wait until a file exists (a test's go-ahead)
//
// (The verbs are also listed in tests/support/testsupport.cpp, which splits a string of
// steps at whitespace.) Each step is one argument, taken whole: a path in it may hold spaces or
// quotes. A step that waits gives up after three minutes ("timeout|<step>", status 99).
//
// LWTEST_ARCHIVE_URL in the environment replaces the archive's URL;
// LWTEST_STALL_SECONDS shortens the time a transfer may stall.
//
// Output lines: "box|<title>|<text>|<type>", "state|...", "picker|<title>|<initial>",
// "boxopen|<text>", "exit|<status>" (only when the process ends normally).
#include "afxwin.h"
#include "app/ArchiveUrl.h"
#include "http.h"
#include "registry.h"
#include "testhooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

std::string Escape(const QString& s) {
    QString e = s;
    e.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    e.replace(QLatin1String("\r"), QLatin1String("\\r"));
    e.replace(QLatin1String("\n"), QLatin1String("\\n"));
    e.replace(QLatin1String("|"), QLatin1String("\\p"));
    return e.toStdString();
}

void Print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

QDialog* Wizard() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("wizard") && w->isVisible())
            return static_cast<QDialog*>(w);
    return nullptr;
}

QWidget* CurrentPage(QDialog* wizard) {
    int id = wizard->property("currentTemplate").toInt();
    return wizard->findChild<QWidget*>(QStringLiteral("page%1").arg(id));
}

template <typename T> T* Control(QDialog* wizard, const QString& id) {
    QWidget* page = CurrentPage(wizard);
    return page ? page->findChild<T*>(QStringLiteral("ctl") + id) : nullptr;
}

// How long one step may wait for its precondition before the run gives up with
// "timeout|<step>" and status 99: long, since only a failing run waits it out, and a
// starved machine (two loaded cores, a sanitizer) can take a minute over a step.
constexpr std::chrono::seconds kStepTimeout{180};

std::deque<std::pair<bool, QString>> g_pickAnswers;
std::atomic<int> g_boxesAnswered{0};

class Robot : public QObject {
public:
    explicit Robot(std::vector<std::string> steps) : m_steps(steps.begin(), steps.end()) {
        connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
        m_timer.start(10);
        m_since = std::chrono::steady_clock::now();
    }

private:
    void Tick() {
        if (m_steps.empty())
            return;
        if (Try(QString::fromStdString(m_steps.front()))) {
            m_steps.pop_front();
            m_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - m_since > kStepTimeout) {
            Print("timeout|" + m_steps.front());
            std::_Exit(99);
        }
    }

    // Clicks from the event loop, as a user's click arrives: a message box the click
    // opens runs its own loop, in which the next steps (boxshot) must still tick, and
    // a timer never fires again while its own handler runs.
    static void Click(QAbstractButton* b) { QTimer::singleShot(0, b, &QAbstractButton::click); }

    // Carries out one step; false while its precondition does not hold yet.
    bool Try(const QString& step) {
        QString verb = step.section(QLatin1Char(':'), 0, 0);
        QString arg = step.section(QLatin1Char(':'), 1);
        if (verb == QLatin1String("sleep")) {
            if (!m_sleepUntil) {
                m_sleepUntil =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(arg.toInt());
                return false;
            }
            if (std::chrono::steady_clock::now() < *m_sleepUntil)
                return false;
            m_sleepUntil.reset();
            return true;
        }
        if (verb == QLatin1String("waitbox")) {
            if (g_boxesAnswered.load() <= m_boxesAwaited)
                return false;
            ++m_boxesAwaited;
            return true;
        }
        if (verb == QLatin1String("waitfile"))
            return QFileInfo::exists(arg);
        if (verb == QLatin1String("pick")) {
            g_pickAnswers.emplace_back(true, arg);
            return true;
        }
        if (verb == QLatin1String("pickcancel")) {
            g_pickAnswers.emplace_back(false, QString());
            return true;
        }
        if (verb == QLatin1String("boxshot")) {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || !Settled(box))
                return false;
            Picture(box).save(arg);
            box->accept();
            return true;
        }
        if (verb == QLatin1String("boxopen")) {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return false;
            Print("boxopen|" + Escape(box->text()));
            return true;
        }
        QDialog* wizard = Wizard();
        if (!wizard)
            return false;
        if (verb == QLatin1String("page"))
            return wizard->property("currentTemplate").toInt() == arg.toInt();
        if (verb == QLatin1String("click")) {
            auto* b = wizard->findChild<QPushButton*>(arg);
            if (!b || !b->isVisible() || !b->isEnabled())
                return false;
            Click(b);
            return true;
        }
        if (verb == QLatin1String("press")) {
            auto* b = Control<QAbstractButton>(wizard, arg);
            if (!b || !b->isEnabled())
                return false;
            Click(b);
            return true;
        }
        if (verb == QLatin1String("type") || verb == QLatin1String("settext")) {
            auto* edit = Control<QLineEdit>(wizard, arg.section(QLatin1Char(':'), 0, 0));
            if (!edit)
                return false;
            if (verb == QLatin1String("settext")) {
                edit->setFocus();
                edit->selectAll();
                QTest::keyClick(edit, Qt::Key_Backspace);
            }
            edit->end(false);
            QTest::keyClicks(edit, arg.section(QLatin1Char(':'), 1));
            return true;
        }
        if (verb == QLatin1String("check") || verb == QLatin1String("uncheck")) {
            auto* list = Control<QTreeWidget>(wizard, QStringLiteral("1004"));
            QTreeWidgetItem* item = list ? list->topLevelItem(arg.toInt()) : nullptr;
            if (!item)
                return false;
            item->setCheckState(0, verb == QLatin1String("check") ? Qt::Checked : Qt::Unchecked);
            return true;
        }
        if (verb == QLatin1String("key")) {
            // Keys reach the active window only (a shortcut, the focus widget): wait until
            // the wizard, or a window it opened (a message box), is active.
            QWidget* active = QApplication::activeWindow();
            if (!active) {
                if (!m_activationAsked) {
                    wizard->activateWindow();
                    m_activationAsked = true;
                }
                return false;
            }
            m_activationAsked = false;
            Qt::KeyboardModifiers mods = Qt::NoModifier;
            QString key = arg;
            if (key.startsWith(QLatin1String("Alt+"))) {
                mods = Qt::AltModifier;
                key = key.mid(4);
            }
            QKeySequence seq(key);
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : wizard;
            QTest::keyClick(target, static_cast<Qt::Key>(seq[0].key()), mods);
            return true;
        }
        if (verb == QLatin1String("dump")) {
            Dump(wizard);
            return true;
        }
        if (verb == QLatin1String("shot")) {
            if (!Settled(wizard))
                return false;
            Picture(wizard).save(arg);
            return true;
        }
        Print("error|unknown step " + step.toStdString());
        std::_Exit(98);
    }

    static bool OnScreen() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

    // On a real display: true once the window manager has framed a window that has
    // just appeared and the program has had a moment to paint it (at most 3 s).
    bool Settled(QWidget* window) {
        if (!OnScreen())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (!m_settleFrom)
            m_settleFrom = now;
        const bool framed = window->frameGeometry() != window->geometry();
        if ((framed && now - *m_settleFrom > std::chrono::milliseconds(400)) ||
            now - *m_settleFrom > std::chrono::seconds(3)) {
            m_settleFrom.reset();
            return true;
        }
        return false;
    }

    // The window as a person sees it: on a real display with its frame, from the screen.
    static QPixmap Picture(QWidget* window) {
        if (!OnScreen())
            return window->grab();
        const QRect frame = window->frameGeometry();
        return window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    }

    static void Dump(QDialog* wizard) {
        auto state = [&](const char* name) {
            auto* b = wizard->findChild<QPushButton*>(QLatin1String(name));
            return std::string(name) + "=" + (b && b->isVisible() && b->isEnabled() ? "1" : "0");
        };
        std::string line =
            "state|page=" + std::to_string(wizard->property("currentTemplate").toInt());
        line += "|" + state("back") + "|" + state("next") + "|" + state("finish") + "|" +
                state("cancel");
        if (auto* edit = Control<QLineEdit>(wizard, QStringLiteral("1002")))
            line += "|edit=" + Escape(edit->text());
        if (auto* list = Control<QTreeWidget>(wizard, QStringLiteral("1004"))) {
            line += "|items=";
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                QTreeWidgetItem* item = list->topLevelItem(i);
                line += (i ? "," : "") + Escape(item->text(0)) +
                        (item->checkState(0) == Qt::Checked ? "*" : "");
            }
        }
        QWidget* page = CurrentPage(wizard);
        for (int id : {1000, 1005})
            if (auto* label =
                    page ? page->findChild<QWidget*>(QStringLiteral("ctl%1").arg(id)) : nullptr)
                line +=
                    "|ctl" + std::to_string(id) + "=" + Escape(label->property("text").toString());
        Print(line);
    }

    QTimer m_timer;
    std::deque<std::string> m_steps;
    std::chrono::steady_clock::time_point m_since;
    std::optional<std::chrono::steady_clock::time_point> m_sleepUntil;
    std::optional<std::chrono::steady_clock::time_point> m_settleFrom;
    int m_boxesAwaited = 0;
    bool m_activationAsked = false;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    if (!std::getenv("LWTEST_REAL_BOXES"))
        lw::test::SetMessageBoxHook([](const CString& title, const CString& text, UINT type) {
            Print("box|" + Escape(QString::fromWCharArray(title.GetString())) + "|" +
                  Escape(QString::fromWCharArray(text.GetString())) + "|" + std::to_string(type));
            ++g_boxesAnswered;
            return IDOK;
        });
    lw::test::SetFolderPickerHook(
        [](const CString& title, const CString& initial, CString* chosen) {
            Print("picker|" + Escape(QString::fromWCharArray(title.GetString())) + "|" +
                  Escape(QString::fromWCharArray(initial.GetString())));
            if (g_pickAnswers.empty())
                return false;
            auto [ok, folder] = g_pickAnswers.front();
            g_pickAnswers.pop_front();
            if (ok)
                *chosen = CString(folder.toStdWString());
            return ok;
        });
    // The driver, unlike the program, fetches from the test's own server.
    if (const char* url = std::getenv("LWTEST_ARCHIVE_URL"))
        SetArchiveUrlForTesting(lw::FromUtf8(url));
    // How long a write waits for the store held by another program (30 s in the program).
    if (const char* wait = std::getenv("LWTEST_STORE_WAIT_MS"))
        lw::SetRegistryBusyTimeoutMs(std::atoi(wait));
    if (const char* stall = std::getenv("LWTEST_STALL_SECONDS"))
        lw::test::SetTransferStallSeconds(std::atol(stall));
    Robot robot(steps);
    int status = AfxWinMain(1, argv);
    Print("exit|" + std::to_string(status));
    return status;
}
