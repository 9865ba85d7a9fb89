// The store's waits on Qt: the windows are repainted directly (no event is delivered,
// so no page code runs and input stays queued for after the wait), and a termination
// request ends the wait.
#include "shutdown.h"
#include "storewait.h"

#include <QApplication>
#include <QThread>
#include <QWidget>

#include <chrono>

namespace {
// Often enough that a window uncovered during the wait looks whole at once, seldom
// enough that a long wait costs next to nothing.
constexpr std::chrono::milliseconds kRepaintInterval{100};
} // namespace

extern "C" bool lw_store_wait_tick() {
    if (lw::TerminationSignalled())
        return true;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread())
        return false;
    static std::chrono::steady_clock::time_point last;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kRepaintInterval)
        return false;
    last = now;
    // The window system has dropped what another window covered meanwhile: paint all
    // of each window again and hand it over. Each child on its own: a window's repaint
    // leaves out an item view's viewport (its list stays black on a real X server).
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) {
            w->repaint();
            for (QWidget* c : w->findChildren<QWidget*>())
                if (c->isVisible())
                    c->repaint();
        }
    return false;
}
