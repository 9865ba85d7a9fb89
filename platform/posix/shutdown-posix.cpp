// Termination requests on POSIX: signals, read on the user-interface thread.
#include "shutdown.h"

#include "ui-internal.h"
#include "ui-qt.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte into the pipe, read on the user-interface thread.
void OnTerminationSignal(int) {
    int saved = errno;
    lw::ui::NoteTerminationSignal();
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void OnSignalPipeReadable() {
    char buffer[64];
    while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    if (!lw::ui::NoteTerminationRequest())
        return; // a second request while the first one runs changes nothing
    lw::ui::CloseWizardForTermination();
}

// ---- The display going away ----
// Qt's X11 platform ends the process with exit(1) from its event processing once the
// connection to the X server breaks, after a warning ("The X11 connection broke").
// The warning is where the layer learns of it in time, before any exit routine runs:
// the run is then ended as a termination request ends it, without windows.
QtMessageHandler g_nextMessageHandler = nullptr;

// True when the connection to the X server has broken. libxcb is there whenever the
// X11 platform is, loaded with it: found by name, so nothing else links it.
bool DisplayConnectionBroken() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    using HasError = int (*)(xcb_connection_t*);
    static const auto hasError =
        reinterpret_cast<HasError>(::dlsym(RTLD_DEFAULT, "xcb_connection_has_error"));
    return hasError && hasError(connection) != 0;
}

void EndForLostDisplay() {
    static bool ending = false;
    if (ending || lw::ui::FatalExitBegun())
        return; // the fatal path ends the process as it is, without exit routines
    ending = true;
    // A request without windows: no box is shown and the store's waits give up.
    lw::ui::NoteTerminationRequest();
    lw::ui::EndWizardWithoutDisplay();
    // The exit routines (the workers released, the archive deleted) run now, before
    // the platform's own exit could run them in another order.
    std::exit(1);
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_nextMessageHandler) {
        g_nextMessageHandler(type, context, text);
    } else {
        const QString line = qFormatLogMessage(type, context, text);
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    }
    if (type != QtDebugMsg && type != QtInfoMsg && lw::ui::IsUiThread() &&
        DisplayConnectionBroken())
        EndForLostDisplay();
}
} // namespace

namespace lw {
void InstallTerminationHandlers() {
    // A write past the file-size limit fails with EFBIG, and one to a connection the
    // other end closed (the X server gone) with EPIPE: errors with a text, not deaths.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGXFSZ, SIGPIPE})
        ::sigaction(sig, &ignore, nullptr);

    if (g_signalPipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    // Lives as long as the application; the handlers stay installed to the end, so
    // that a request arriving during the exit clean-up does not cut it short.
    auto* notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [] { OnSignalPipeReadable(); });
    g_nextMessageHandler = qInstallMessageHandler(OnQtMessage);
    struct sigaction request {};
    request.sa_handler = OnTerminationSignal;
    sigemptyset(&request.sa_mask);
    request.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &request, nullptr);
}
} // namespace lw
