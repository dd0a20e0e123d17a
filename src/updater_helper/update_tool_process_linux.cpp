// Linux part of UpdateToolProcess. PR_SET_PDEATHSIG survives the exec, but it is set only after
// the fork: an updater that died in between would leave the tool to init, so the child then checks
// that its parent is still the updater. Qt runs the modifier in a vfork child on a small stack of
// its own, so it makes only async-signal-safe calls. The signal belongs to the thread that forked,
// which is the GUI thread here, alive until the updater ends.
#include "update_tool_process.h"

#include <QCoreApplication>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

struct UpdateToolProcess::Containment
{
};

UpdateToolProcess::UpdateToolProcess(QObject *parent) : QProcess(parent)
{
    const pid_t updater = ::getpid();
    setChildProcessModifier([updater] {
        // The updater's own handlers would take the parent's SIGTERM before the exec and let the
        // tool run on; the exec would reset them only afterwards.
        struct sigaction defaultAction = {};
        defaultAction.sa_handler = SIG_DFL;
        ::sigaction(SIGTERM, &defaultAction, nullptr);
        ::sigaction(SIGINT, &defaultAction, nullptr);
        ::sigaction(SIGHUP, &defaultAction, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != updater)
            ::_exit(127);
    });
}

UpdateToolProcess::~UpdateToolProcess() = default;

QString UpdateToolProcess::crashText(int exitCode)
{
    return QCoreApplication::translate("QDialog", "Maintenance tool аварийно завершился (сигнал %1).")
            .arg(exitCode);
}
