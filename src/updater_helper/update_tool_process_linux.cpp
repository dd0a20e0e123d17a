// Linux part of UpdateToolProcess. PR_SET_PDEATHSIG survives the exec, but it is set only after
// the fork: an updater that died in between would leave the tool to init, so the child then checks
// that its parent is still the updater. Qt runs the modifier in a vfork child on a small stack of
// its own, so it makes only async-signal-safe calls. The signal belongs to the thread that forked,
// which is the GUI thread here, alive until the updater ends.
//
// What the tool leaves behind is found in /proc: its process group (a group's ID is not given to
// a new process while the group has members), and the orphans that the kernel hands to the
// updater as a subreaper, told from the updater's own children by their start time and group.
// Processes are reaped one by one by ID, never with waitpid(-1): QProcess reaps its own children
// through their pidfd, and a stolen status would be lost to it. Clients that the updater starts
// detached are adopted as well; they are never waited for, and a zombie of one goes to init when
// the updater exits.
#include "update_tool_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>
#include <QThread>
#include <QCoreApplication>

#include <csignal>
#include <ctime>
#include <functional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a leftover may take to end after SIGTERM, and to vanish after SIGKILL.
constexpr qint64 TermGraceMs = 1000;
constexpr qint64 KillLimitMs = 5000;
constexpr unsigned long PollMs = 10;

struct ProcessEntry
{
    qint64 id = 0;
    qint64 parent = 0;
    qint64 group = 0;
    char state = '?';
    quint64 started = 0; // clock ticks since boot, as UpdateProcesses::startTime
    QByteArray name;

    bool dead() const { return state == 'Z' || state == 'X'; }
};

bool parseStat(qint64 id, const QByteArray &stat, ProcessEntry &entry)
{
    // The name lies between the first '(' and the last ')', and may hold blanks of its own.
    const qsizetype nameStart = stat.indexOf('(');
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameStart < 0 || nameEnd < nameStart)
        return false;
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    if (fields.size() < 20 || fields.at(0).isEmpty())
        return false;
    bool parentOk = false, groupOk = false, startedOk = false;
    entry.id = id;
    entry.name = stat.mid(nameStart + 1, nameEnd - nameStart - 1);
    entry.state = fields.at(0).at(0);
    entry.parent = fields.at(1).toLongLong(&parentOk);
    entry.group = fields.at(2).toLongLong(&groupOk);
    entry.started = fields.at(19).toULongLong(&startedOk);
    return parentOk && groupOk && startedOk;
}

// Every process as /proc shows it now; one that exits while it is read is left out.
bool processTable(QList<ProcessEntry> &table, QString &error)
{
    table.clear();
    const QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) {
        error = QStringLiteral("/proc cannot be read");
        return false;
    }
    const QStringList names = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool ok = false;
        const qint64 id = name.toLongLong(&ok);
        if (!ok || id <= 0)
            continue;
        QFile stat(proc.filePath(name + QStringLiteral("/stat")));
        ProcessEntry entry;
        if (stat.open(QIODevice::ReadOnly) && parseStat(id, stat.readAll(), entry))
            table.append(entry);
    }
    return true;
}

// The given roots and everything below them that started no earlier than startedAfter.
QList<ProcessEntry> withDescendants(const QList<ProcessEntry> &table,
                                    const std::function<bool(const ProcessEntry &)> &isRoot,
                                    quint64 startedAfter)
{
    QMultiHash<qint64, const ProcessEntry *> children;
    for (const ProcessEntry &entry : table)
        children.insert(entry.parent, &entry);
    QList<ProcessEntry> selected;
    QSet<qint64> seen;
    QList<const ProcessEntry *> pending;
    for (const ProcessEntry &entry : table) {
        if (isRoot(entry))
            pending.append(&entry);
    }
    while (!pending.isEmpty()) {
        const ProcessEntry *entry = pending.takeLast();
        if (seen.contains(entry->id))
            continue;
        seen.insert(entry->id);
        selected.append(*entry);
        for (auto it = children.constFind(entry->id); it != children.cend() && it.key() == entry->id; ++it) {
            if ((*it)->started >= startedAfter)
                pending.append(*it);
        }
    }
    return selected;
}

QString describe(const ProcessEntry &entry)
{
    return QStringLiteral("PID %1 (%2)").arg(entry.id).arg(QString::fromLocal8Bit(entry.name));
}

// Asks every selected process to end, kills what is left after the grace, and waits until none is
// left. signalGroup is the group to kill as a whole (0: none), so that a fork in flight is not
// missed; reap says whether the selected zombies are the updater's own adopted children to reap.
bool endProcesses(const std::function<QList<ProcessEntry>(const QList<ProcessEntry> &)> &select,
                  qint64 signalGroup, bool reap, QStringList &ended, QString &error)
{
    const qint64 self = ::getpid();
    QSet<qint64> asked;
    bool killing = false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QList<ProcessEntry> table;
        if (!processTable(table, error))
            return false;
        QList<ProcessEntry> alive;
        bool unreaped = false;
        for (const ProcessEntry &entry : select(table)) {
            if (entry.id == self)
                continue;
            if (entry.dead()) {
                if (reap && entry.parent == self) {
                    const pid_t reaped = ::waitpid(pid_t(entry.id), nullptr, WNOHANG);
                    unreaped = unreaped || (reaped == 0);
                }
                continue;
            }
            alive.append(entry);
            if (!asked.contains(entry.id)) {
                asked.insert(entry.id);
                ended.append(describe(entry));
                // A stopped process would not act on SIGTERM before it is continued.
                ::kill(pid_t(entry.id), SIGTERM);
                ::kill(pid_t(entry.id), SIGCONT);
            }
        }
        if (alive.isEmpty() && !unreaped)
            return true;
        if (!killing && clock.elapsed() >= TermGraceMs) {
            killing = true;
            clock.restart();
        }
        if (killing) {
            if (clock.elapsed() >= KillLimitMs) {
                QStringList left;
                for (const ProcessEntry &entry : std::as_const(alive))
                    left.append(describe(entry));
                error = QStringLiteral("still running after SIGKILL: ") + left.join(QStringLiteral(", "));
                return false;
            }
            if (signalGroup > 0)
                ::kill(pid_t(-signalGroup), SIGKILL);
            for (const ProcessEntry &entry : std::as_const(alive))
                ::kill(pid_t(entry.id), SIGKILL);
        }
        QThread::msleep(PollMs);
    }
}

// Now in the units of a process's start time: the kernel counts those from the boot, truncated to
// clock ticks, so a process started after this call never shows an earlier time.
quint64 bootTicksNow()
{
    timespec now = {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const quint64 ticksPerSecond = quint64(::sysconf(_SC_CLK_TCK));
    return quint64(now.tv_sec) * ticksPerSecond
            + quint64(now.tv_nsec) / (1000000000ULL / ticksPerSecond);
}

} // namespace

struct UpdateToolProcess::Containment
{
    qint64 group = 0; // the last run's process ID, which is its group's
    quint64 startedAfter = 0;
};

UpdateToolProcess::UpdateToolProcess(QObject *parent)
    : QProcess(parent), m_containment(std::make_unique<Containment>())
{
    // Fails only on kernels before 3.4; the tool's group is still found then.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    const pid_t updater = ::getpid();
    setChildProcessModifier([updater] {
        // The updater's own handlers would take the parent's SIGTERM before the exec and let the
        // tool run on; the exec would reset them only afterwards.
        struct sigaction defaultAction = {};
        defaultAction.sa_handler = SIG_DFL;
        ::sigaction(SIGTERM, &defaultAction, nullptr);
        ::sigaction(SIGINT, &defaultAction, nullptr);
        ::sigaction(SIGHUP, &defaultAction, nullptr);
        // SIGKILL, since a tool may ignore SIGTERM; the updater's own requests to end still ask
        // with SIGTERM first.
        if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0
            || ::getppid() != updater) {
            ::_exit(127);
        }
    });
    // Emitted inside start(), before the fork.
    connect(this, &QProcess::stateChanged, this, [this](QProcess::ProcessState state) {
        if (state == QProcess::Starting) {
            m_containment->group = 0;
            m_containment->startedAfter = bootTicksNow();
        }
    });
    connect(this, &QProcess::started, this, [this] { m_containment->group = processId(); });
}

UpdateToolProcess::~UpdateToolProcess() = default;

bool UpdateToolProcess::endLeftovers(QStringList &ended, QString &error)
{
    ended.clear();
    error.clear();
    if (state() != QProcess::NotRunning) {
        error = QStringLiteral("the maintenance tool still runs");
        return false;
    }
    const qint64 group = m_containment->group;
    if (group <= 0)
        return true;
    const quint64 after = m_containment->startedAfter;
    const qint64 self = ::getpid();
    const qint64 ownGroup = ::getpgid(0);
    // The updater's own children share its group; an orphan of the tool's that left the tool's
    // group has one of its own.
    const auto isRoot = [=](const ProcessEntry &entry) {
        return entry.started >= after
                && (entry.group == group || (entry.parent == self && entry.group != ownGroup));
    };
    return endProcesses([&](const QList<ProcessEntry> &table) {
        return withDescendants(table, isRoot, after);
    }, group, true, ended, error);
}

bool UpdateToolProcess::endInterruptedTool(qint64 processId, quint64 startTime, QStringList &ended,
                                           QString &error)
{
    ended.clear();
    error.clear();
    if (processId <= 0)
        return true;
    const auto select = [=](const QList<ProcessEntry> &table) {
        for (const ProcessEntry &entry : table) {
            // Another process has the ID: the group of that number is not the tool's.
            if (entry.id == processId && entry.started != startTime)
                return QList<ProcessEntry>();
        }
        return withDescendants(table, [=](const ProcessEntry &entry) {
            return entry.group == processId && entry.started >= startTime;
        }, startTime);
    };
    // Nothing here is the updater's child to reap, and the group is never signalled as a whole:
    // only the processes that passed the check are.
    return endProcesses(select, 0, false, ended, error);
}

QString UpdateToolProcess::crashText(int exitCode)
{
    return QCoreApplication::translate("QDialog", "Maintenance tool аварийно завершился (сигнал %1).")
            .arg(exitCode);
}
