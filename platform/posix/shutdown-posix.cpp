// Termination requests on POSIX: signals, read on the user-interface thread.
#include "shutdown.h"

#include "ui-internal.h"
#include "ui-qt.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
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
    struct sigaction request {};
    request.sa_handler = OnTerminationSignal;
    sigemptyset(&request.sa_mask);
    request.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &request, nullptr);
}
} // namespace lw
