// POSIX part of UpdateTermination: a self-pipe. The handler may call only async-signal-safe
// functions, so it writes one byte, and a QSocketNotifier on the other end brings the request to
// the GUI thread. Unlike signalfd this needs no signal blocked in every thread, which Qt's own
// threads (the X connection's reader) would not have. Both ends are close-on-exec, so the tool
// never holds them.
#include "update_termination.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int Signals[] = { SIGTERM, SIGINT, SIGHUP };
int s_writeEnd = -1;

void onSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a request; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(s_writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

struct UpdateTermination::Private
{
    int pipe[2] = { -1, -1 };
    struct sigaction previous[std::size(Signals)] = {};
    QSocketNotifier *notifier = nullptr;
};

UpdateTermination::UpdateTermination(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    if (s_writeEnd != -1 || ::pipe2(d->pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    s_writeEnd = d->pipe[1];
    d->notifier = new QSocketNotifier(d->pipe[0], QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        while (::read(d->pipe[0], buffer, sizeof buffer) > 0) { }
        emit requested();
    });

    struct sigaction action = {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    sigset_t blocked;
    ::sigemptyset(&blocked);
    for (std::size_t i = 0; i < std::size(Signals); ++i) {
        ::sigaction(Signals[i], &action, &d->previous[i]);
        ::sigaddset(&blocked, Signals[i]);
    }
    // A parent may have started the updater with them blocked, which the exec keeps.
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

UpdateTermination::~UpdateTermination()
{
    if (d->notifier == nullptr)
        return;
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &d->previous[i], nullptr);
    s_writeEnd = -1;
    ::close(d->pipe[0]);
    ::close(d->pipe[1]);
}
